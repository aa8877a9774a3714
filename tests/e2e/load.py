"""Load under Wine: one packed executable launched many times, a number of them at once.

Every launch runs probe.dll with "print-args exit N" (N its index), in one shared TEMP.
Checked: every launch ends with its own exit code and nothing on standard error, every one
unpacked into a directory of its own, and nothing is left in TEMP afterwards.

usage: scripts/load [--launches N] [--at-once K]     (default 200 launches, 16 at once)
"""

from __future__ import annotations

import argparse
import concurrent.futures
import sys
import time
from dataclasses import dataclass
from pathlib import Path

import harness


@dataclass
class LoadReport:
    launches: int
    at_once: int
    wrong: list[str]          # launches that did not end as they must
    directories: int          # distinct unpack directories seen by the program
    left_behind: list[str]    # what TEMP holds afterwards
    seconds: float

    def summary(self) -> str:
        return (f"{self.launches} launches, {self.at_once} at once, in {self.seconds:.1f} s "
                f"({self.launches / self.seconds:.1f}/s): {self.directories} distinct unpack "
                f"directories, {self.launches - len(self.wrong)} right exit codes, "
                f"{len(self.left_behind)} entries left in TEMP")


def pack_probe(work: Path) -> Path:
    app = harness.make_app(work / "app", {"probe.dll": harness.fixture("probe.dll"),
                                          "helper.dll": harness.fixture("helper.dll"),
                                          "data/x.txt": b"xyz" * 1000})
    return harness.pack(app, "probe.dll", work / "tool.exe")


def run_load(exe: Path, temp: Path, launches: int, at_once: int) -> LoadReport:
    def one(index: int) -> harness.Result:
        return harness.launch(exe, ["print-args", "exit", str(index)], temp=temp)

    started = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(max_workers=at_once) as pool:
        results = list(pool.map(one, range(launches)))
    seconds = time.monotonic() - started
    wrong, directories = [], set()
    for index, result in enumerate(results):
        if result.exit_code != index or result.stderr:
            wrong.append(f"launch {index}: {result}")
            continue
        directories.add(result.record("print-args")["dll_path"].rsplit("\\", 1)[0])
    return LoadReport(launches, at_once, wrong, len(directories), harness.tree(temp), seconds)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--launches", type=int, default=200)
    parser.add_argument("--at-once", type=int, default=16)
    args = parser.parse_args()
    work = harness.start_reliability_session("load")
    if work is None:
        return 2
    try:
        harness.shutil.rmtree(work, ignore_errors=True)
        (work / "temp").mkdir(parents=True)
        report = run_load(pack_probe(work), work / "temp", args.launches, args.at_once)
    finally:
        harness.stop_server()
    for line in report.wrong[:10]:
        print(line)
    print(f"load: {report.summary()}")
    ok = not report.wrong and report.directories == report.launches and not report.left_behind
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
