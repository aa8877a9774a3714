"""Damaged payloads under Wine.

Packs one application (probe.dll first, a helper DLL, a text file that compresses, a
random file that zstd keeps in stored blocks, an empty file, a nested directory), then for
seeded positions spread over the payload blob (the magic, the frame header, every block
header, compressed and stored block data, the content checksum, the zero bytes and the
trailer) writes a copy of the executable with that one byte changed, runs it in a fresh
directory and sorts the run by how it ended:

  correct run        exit 0, the program ran, the files it saw are the packed ones
  launcher message   one of the launcher's own lines and exit 2; "Error, couldn't decode
                     attached data." with nothing left in the temporary directory (the run
                     removed what it had unpacked, and its mark)
  unnoticed change   the frame checks out (it decodes, its checksum matches, it ends where
                     the archive and the blob's tail say) and yet holds other files than
                     were packed: the program ran with them. The checksum makes this a
                     collision of its 32 bits; none is expected
  VIOLATION          a hang, a crash or abnormal ending the payload does not explain, a file
                     outside the unpack directory, files other than the payload holds, a
                     program run from a frame that does not check out, or a decoder message
                     that left files behind

Every run is judged against an independent reading of the damaged blob (the zstd command,
with and without its checksum test, the frame's block headers, and a walk of the archive
stream here). Ends with a table per region and exits 1 on any violation.

usage: scripts/damage [--positions N] [--seed S] [--jobs J] [--timeout SECONDS] [--keep]
                      [--at POSITION:XOR]...
"""

from __future__ import annotations

import argparse
import concurrent.futures
import hashlib
import json
import random
import shutil
import struct
import subprocess
import sys
import time
from dataclasses import dataclass, field
from pathlib import Path

import harness
import payload_format

READY = b"ready\n"
MESSAGES = {
    "header": (harness.MESSAGE_HEADER, b""),
    "decode": (harness.MESSAGE_DECODE, b""),
    "no program DLL": (b"", b"Error, the attached archive holds no program DLL.\n"),
}
OPEN_FAILED = (b"Error, failed to open '", b"' for writing.\n")
LOAD_FAILED = b"Error, load DLL. ([Error "
ENTRY_POINT = b"Error, DLL entry point not found.\n"
LAUNCHER_ABORT = 3  # the runtime's abort under Wine: exit 3, no message


# ------------------------------------------------------------------ the application


def build_application(directory: Path) -> Path:
    rng = random.Random(1)
    words = [rng.choice(["alpha", "beta", "gamma", "delta", "launcher", "payload"])
             for _ in range(4000)]
    return harness.make_app(directory / "app", {
        "app.dll": harness.fixture("probe.dll"),
        "helper.dll": harness.fixture("helper.dll"),
        "data/words.txt": " ".join(words).encode(),
        # More than one block of 128 KiB that does not compress: zstd stores it raw.
        "data/noise.bin": rng.randbytes(320 * 1024),
        "data/empty": b"",
        "data/deep/er/still/leaf.txt": b"leaf\n",
    })


# ------------------------------------------------------------------ where the blob lies


def locate_blob(image: bytes) -> tuple[int, int]:
    """File offset and length of the payload blob, through the locator the packer filled."""
    records = payload_format.locator_records(image)
    if len(records) != 1:
        raise SystemExit("damage: the executable has no single payload locator")
    _, rva, length = records[0]
    try:
        return payload_format.file_offset(image, rva), length
    except ValueError:
        raise SystemExit("damage: the locator points into no section") from None


@dataclass
class Region:
    name: str
    start: int
    end: int


def blob_regions(blob: bytes) -> list[Region]:
    """The parts of the blob: magic, frame header, then per block its header and its data,
    the content checksum, then the zero bytes and the trailer."""
    regions = [Region("magic", 0, 3)]
    frame = 3
    descriptor = blob[frame + 4]
    single_segment = descriptor >> 5 & 1
    header = 1 + (0 if single_segment else 1) + [0, 1, 2, 4][descriptor & 3] + \
        [1 if single_segment else 0, 2, 4, 8][descriptor >> 6]
    regions.append(Region("frame header", frame, frame + 4 + header))
    checksum = 4 if descriptor & 4 else 0
    position = frame + 4 + header
    kinds = {0: "stored data", 1: "RLE byte", 2: "compressed data"}
    while True:
        value = int.from_bytes(blob[position:position + 3], "little")
        last, kind, size = value & 1, value >> 1 & 3, value >> 3
        regions.append(Region("block header", position, position + 3))
        data = 1 if kind == 1 else size
        regions.append(Region(kinds.get(kind, "reserved block"), position + 3,
                              position + 3 + data))
        position += 3 + data
        if last:
            break
    if checksum:
        regions.append(Region("checksum", position, position + checksum))
        position += checksum
    if blob[-8:] != struct.pack("<Q", len(blob) - 8) or position != len(blob) - 11:
        raise SystemExit("damage: the blob does not end in the zero bytes and the trailer")
    regions += [Region("zero bytes", position, position + 3),
                Region("trailer", len(blob) - 8, len(blob))]
    return regions


def choose_positions(regions: list[Region], count: int, rng: random.Random) -> list[tuple[str, int]]:
    """count positions spread evenly over the kinds of region (magic, frame header, block
    headers, each kind of block data, zero bytes, trailer): a kind smaller than its share is
    taken whole and leaves the rest to the others. Within a kind, seeded sampling."""
    pools: dict[str, list[int]] = {}
    for region in regions:
        pools.setdefault(region.name, []).extend(range(region.start, region.end))
    chosen: list[tuple[str, int]] = []
    left = count
    kinds = sorted(pools, key=lambda name: len(pools[name]))
    for index, kind in enumerate(kinds):
        share = min(len(pools[kind]), left // (len(kinds) - index))
        chosen += [(kind, p) for p in rng.sample(pools[kind], share)]
        left -= share
    return sorted(chosen, key=lambda item: item[1])


# ------------------------------------------------------------------ the blob read here


@dataclass
class Reading:
    """What the damaged blob holds, read apart from the launcher."""
    magic_ok: bool
    end: str = ""                  # complete, no entries, name too long, cut short
    entries: list[tuple[str, bytes]] = field(default_factory=list)  # in archive order
    names: list[str] = field(default_factory=list)  # every name read, the last maybe cut
    # Why the frame does not check out as the launcher's parent reads it to its end; empty
    # when it does.
    damage: str = ""


def frame_end(blob: bytes) -> int | None:
    """Where the frame that begins after the magic ends, by its header and block headers
    alone (the checksum included when the header announces one); None when they lead past
    the blob."""
    frame = 3
    if len(blob) < frame + 6:
        return None
    descriptor = blob[frame + 4]
    single_segment = descriptor >> 5 & 1
    position = frame + 4 + 1 + (0 if single_segment else 1) + [0, 1, 2, 4][descriptor & 3] + \
        [1 if single_segment else 0, 2, 4, 8][descriptor >> 6]
    while True:
        if position + 3 > len(blob):
            return None
        value = int.from_bytes(blob[position:position + 3], "little")
        position += 3 + (1 if value >> 1 & 3 == 1 else value >> 3)
        if value & 1:
            break
    position += 4 if descriptor & 4 else 0
    return position if position <= len(blob) else None


def zstd_accepts(frame: bytes, check: bool) -> bool:
    """Whether the zstd command decodes the frame whole, within the launcher's window limit,
    and (with check) finds its checksum right."""
    command = ["zstd", "-t", "-q", "--memory=128MB"] + ([] if check else ["--no-check"])
    return subprocess.run(command, input=frame, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0


def read_blob(blob: bytes) -> Reading:
    if blob[:3] != payload_format.BLOB_MAGIC:
        return Reading(magic_ok=False)
    # The zstd command writes what it has decoded before it stops at an error (here at the
    # latest at the zero bytes after the frame, which begin no frame).
    stream = subprocess.run(["zstd", "-d", "-c", "-q", "--no-check"], input=blob[3:],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout
    entries, names, end = payload_format.walk_archive(stream)
    archive_end = {"complete": entries[-1][1] + entries[-1][2] + 2 if entries else 0,
                   "no entries": 2}.get(end)
    # The frame as the parent reads it to its end: whole, with its checksum right, ending
    # where the blob's tail begins, and holding the archive with nothing after it.
    at = frame_end(blob)
    frame = blob[3:at] if at is not None else b""
    if at is None or not zstd_accepts(frame, check=False):
        damage = "corrupt frame"
    elif not zstd_accepts(frame, check=True):
        damage = "checksum"
    elif at != len(blob) - payload_format.BLOB_TAIL:
        damage = "frame end"
    elif archive_end is None:
        damage = end
    elif archive_end != len(stream):
        damage = "data after the end marker"
    else:
        damage = ""
    return Reading(magic_ok=True, end=end, names=names, damage=damage,
                   entries=[(name, stream[at:at + size]) for name, at, size in entries])


def digest(entries: list[tuple[str, bytes]]) -> list[tuple[str, str]]:
    """Names and content hashes of the entries, to tell a payload from the packed one."""
    return sorted((name, hashlib.sha256(content).hexdigest()) for name, content in entries)


def on_disk(entries) -> list[str]:
    """The contents a Windows file system ends up with: names that differ only in case, or
    in "/" for "\\", are one file, and the later entry replaces the earlier."""
    disk: dict[str, bytes] = {}
    for name, content in entries:
        disk[name.replace("/", "\\").lower()] = content
    return sorted(hashlib.sha256(content).hexdigest() for content in disk.values())


# ------------------------------------------------------------------ one run


@dataclass
class Outcome:
    region: str
    position: int
    old: int
    new: int
    verdict: str          # correct run, launcher message, unnoticed change, VIOLATION
    detail: str
    seconds: float
    files_read: bool = False  # the unpack directory was read while the program ran


def snapshot(temp: Path) -> dict[str, bytes] | None:
    """The files of the unpack directory while the program runs; None when they could not be
    read before the run ended (a machine too busy for the program's sleep)."""
    try:
        directories = [d for d in temp.iterdir() if d.is_dir() and d.name.startswith("onefile_")]
        if len(directories) != 1:
            return None
        root = directories[0]
        return {p.relative_to(root).as_posix(): p.read_bytes()
                for p in root.rglob("*") if p.is_file()}
    except OSError:
        return None


def launcher_line(stdout: bytes, stderr: bytes) -> str | None:
    """The name of the launcher's message that is the whole output, if it is one."""
    for name, streams in MESSAGES.items():
        if (stdout, stderr) == streams:
            return name
    # The open failure's line, then its reason: the system's words and what chose the directory.
    first, _, reason = stderr.partition(b"\n")
    if stdout == b"" and first.startswith(OPEN_FAILED[0]) \
            and (first + b"\n").endswith(OPEN_FAILED[1]) and reason.startswith(b"[Error ") \
            and reason.count(b"\n") == 1 and reason.endswith(b"\n"):
        return "open failed"
    if (stdout, stderr) == (b"", OPEN_FAILED[0]):
        # The runtime's "%ls" writes nothing, and ends the line there, for a path that the
        # 8-bit stream cannot represent (a damaged name of other characters).
        return "open failed (path not representable)"
    # With error 126 or 193 a reason line names the DLL; other codes have none.
    if stdout == b"" and stderr.startswith(LOAD_FAILED) and first.endswith(b")") \
            and stderr.count(b"\n") in (1, 2) and stderr.endswith(b"\n"):
        return "load DLL"
    if (stdout, stderr) == (ENTRY_POINT, b""):
        return "entry point"
    return None


def outside_files(run_dir: Path) -> list[str]:
    """Everything in the run's directory but the executable, the temp directory and what
    lies in one unpack directory below it."""
    stray = []
    for path in run_dir.rglob("*"):
        parts = path.relative_to(run_dir).parts
        allowed = parts in (("damaged.exe",), ("t",), ("t", "temp")) or (
            len(parts) >= 3 and parts[:2] == ("t", "temp") and parts[2].startswith("onefile_")
            and (len(parts) > 3 or path.is_dir() or parts[2].endswith(harness.MARK_SUFFIX)))
        if not allowed:
            stray.append("/".join(parts))
    return stray


def run_one(image: bytes, blob_offset: int, blob_length: int, original: Reading, region: str,
            position: int, change: int, work: Path, timeout: float, sleep_ms: int) -> Outcome:
    damaged = bytearray(image)
    old = damaged[blob_offset + position]
    new = old ^ change
    damaged[blob_offset + position] = new
    blob = bytes(damaged[blob_offset:blob_offset + blob_length])
    reading = read_blob(blob)

    # The temp directory two levels down: a name that climbs out of the unpack directory
    # lands in the run's own directory, where it is seen.
    run_dir = work / f"at-{position:07d}"
    shutil.rmtree(run_dir, ignore_errors=True)
    temp = run_dir / "t" / "temp"
    temp.mkdir(parents=True)
    exe = run_dir / "damaged.exe"
    exe.write_bytes(damaged)

    started = time.monotonic()
    seen = None
    running = harness.start(exe, ["echo", "ready", "sleep", str(sleep_ms)], temp=temp,
                            timeout=timeout)
    try:
        try:
            running.wait_for(READY, timeout=timeout)
            seen = snapshot(temp)
        except harness.HarnessError:
            pass
        try:
            result = running.wait()
        except harness.HarnessError as error:
            # Either the time bound passed, or launch.exe could not report the exit code.
            hung = time.monotonic() - started >= timeout
            failure = str(error).splitlines()[0][:200]
            result = None
    finally:
        running.kill()
    seconds = time.monotonic() - started

    def outcome(verdict: str, detail: str) -> Outcome:
        return Outcome(region, position, old, new, verdict, detail, round(seconds, 3),
                       seen is not None)

    stray = outside_files(run_dir)
    if stray:
        return outcome("VIOLATION", f"files outside the unpack directory: {stray[:5]}")
    changed = reading.magic_ok and reading.end == "complete" and \
        digest(reading.entries) != digest(original.entries)
    if seen is not None and reading.damage:
        return outcome("VIOLATION", f"the program ran from a damaged frame ({reading.damage})")
    if seen is not None and reading.end == "complete" and on_disk(seen.items()) != on_disk(reading.entries):
        return outcome("VIOLATION", "the unpack directory holds other files than the payload")
    if result is None:
        if hung and changed and not reading.damage:
            return outcome("unnoticed change", "program hung (damaged files)")
        return outcome("VIOLATION", f"no ending within {timeout:g} s" if hung else failure)

    line = launcher_line(result.stdout, result.stderr)
    code = result.exit_code
    if not reading.magic_ok:
        ok = line == "header" and code == 2
        return outcome("launcher message" if ok else "VIOLATION", f"{line or result} for a bad magic")
    if reading.damage:
        # The parent checks the frame to its end before any child starts: the decoder's
        # message, with everything unpacked removed again, or a failure to write a damaged
        # name that came before the damage showed (its directory stays, as for any open
        # failure).
        left = harness.tree(temp)
        if line == "decode" and code == 2 and not left:
            return outcome("launcher message", f"decode ({reading.damage})")
        if line == "decode" and code == 2:
            return outcome("VIOLATION", f"decode ({reading.damage}), yet left {left[:3]}")
        if line in ("open failed", "open failed (path not representable)") and code == 2:
            return outcome("launcher message", f"{line} ({reading.damage})")
        return outcome("VIOLATION", f"frame damaged ({reading.damage}), yet: {result}")
    if reading.end == "no entries":
        ok = line == "no program DLL" and code == 2
        return outcome("launcher message" if ok else "VIOLATION", line or str(result))
    # The frame checks out, and holds a complete archive.
    if not changed:
        correct = code == 0 and result.stdout == READY and result.stderr == b"" and \
            not harness.tree(temp)
        return outcome("correct run" if correct else "VIOLATION",
                       "" if correct else f"intact files, yet: {result}")
    if line is not None and code == 2:
        return outcome("unnoticed change", f"then the launcher's '{line}' line")
    what = "ran to exit 0" if code == 0 else f"ended with {code:#x}"
    if code == LAUNCHER_ABORT and not result.stdout and not result.stderr:
        what = "ended in an abort"
    return outcome("unnoticed change", f"program {what} (damaged files)")


# ------------------------------------------------------------------ the whole pass


@dataclass
class Report:
    outcomes: list[Outcome]
    executable_sha256: str  # positions name bytes of this build's packed executable
    blob_length: int
    regions: dict[str, int]
    seconds: float

    @property
    def violations(self) -> list[Outcome]:
        return [o for o in self.outcomes if o.verdict == "VIOLATION"]

    def table(self) -> str:
        verdicts = ["correct run", "launcher message", "unnoticed change", "VIOLATION"]
        names = list(dict.fromkeys(o.region for o in self.outcomes))
        width = max(len(n) for n in names + ["region"]) + 2
        lines = ["region".ljust(width) + "tried  " + "  ".join(verdicts)]
        for name in names + ["all"]:
            items = [o for o in self.outcomes if name in ("all", o.region)]
            row = name.ljust(width) + str(len(items)).rjust(5) + "  "
            row += "  ".join(str(sum(o.verdict == v for o in items)).rjust(len(v)) for v in verdicts)
            lines.append(row)
        details: dict[str, int] = {}
        for o in self.outcomes:
            if o.verdict != "correct run":
                key = f"{o.verdict}: {o.detail}"
                details[key] = details.get(key, 0) + 1
        lines += [""] + [f"{count:5d}  {key}" for key, count in sorted(details.items())]
        slowest = max(self.outcomes, key=lambda o: o.seconds)
        lines.append(f"slowest run {slowest.seconds:.2f} s (position {slowest.position}); "
                     f"files read while the program ran in {sum(o.files_read for o in self.outcomes)} "
                     f"runs")
        return "\n".join(lines)


def run_damage(work: Path, positions: int = 300, seed: int = 2024, jobs: int = 16,
               timeout: float = 30.0, sleep_ms: int = 2000, keep: bool = False,
               only: list[tuple[int, int]] = ()) -> Report:
    started = time.monotonic()
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    exe = harness.pack(build_application(work), "app.dll", work / "packed.exe")
    image = exe.read_bytes()
    offset, length = locate_blob(image)
    blob = image[offset:offset + length]
    regions = blob_regions(blob)
    original = read_blob(blob)
    if original.end != "complete":
        raise SystemExit(f"damage: the packed payload itself reads as {original.end!r}")

    rng = random.Random(seed)
    chosen = choose_positions(regions, positions, rng)
    values = [rng.randrange(1, 256) for _ in chosen]
    if only:
        names = {p: r.name for r in regions for p in range(r.start, r.end)}
        chosen = [(names[position], position) for position, _ in only]
        values = [change for _, change in only]
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        futures = [pool.submit(run_one, image, offset, length, original, region, position,
                               value, work / "runs", timeout, sleep_ms)
                   for (region, position), value in zip(chosen, values)]
        outcomes = [f.result() for f in futures]
    if not keep:
        shutil.rmtree(work / "runs", ignore_errors=True)
    sizes: dict[str, int] = {}
    for r in regions:
        sizes[r.name] = sizes.get(r.name, 0) + r.end - r.start
    return Report(outcomes, hashlib.sha256(image).hexdigest(), length, sizes,
                  time.monotonic() - started)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--positions", type=int, default=300)
    parser.add_argument("--seed", type=int, default=2024)
    parser.add_argument("--jobs", type=int, default=16)
    parser.add_argument("--timeout", type=float, default=30.0, help="bound of one run")
    parser.add_argument("--keep", action="store_true", help="keep every damaged copy")
    parser.add_argument("--at", action="append", default=[], metavar="POSITION:XOR",
                        help="run only this change (repeatable), as a report names it")
    args = parser.parse_args()
    work = harness.start_reliability_session("damage")
    if work is None:
        return 2
    try:
        only = [tuple(int(x, 0) for x in at.split(":")) for at in args.at]
        report = run_damage(work, args.positions, args.seed, args.jobs, args.timeout,
                            keep=args.keep or bool(only), only=only)
    finally:
        harness.stop_server()
    print(f"packed executable sha256 {report.executable_sha256[:16]}, blob of "
          f"{report.blob_length} bytes: " +
          ", ".join(f"{name} {size}" for name, size in report.regions.items()))
    print(report.table())
    (work / "report.json").write_text(json.dumps(
        [o.__dict__ for o in report.outcomes], indent=1))
    for o in report.violations:
        print(f"VIOLATION at {o.position} ({o.region}, {o.old:#04x} -> {o.new:#04x}, "
              f"--at {o.position}:{o.old ^ o.new:#x}): {o.detail}")
    print(f"damage: {len(report.outcomes)} copies in {report.seconds:.0f} s, "
          f"{len(report.violations)} violations (report: {work / 'report.json'})")
    return 1 if report.violations else 0


if __name__ == "__main__":
    sys.exit(main())
