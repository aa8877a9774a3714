"""Running the launcher and the test programs under Wine, for the end-to-end tests.

The suite runs for one architecture at a time, named by ONEFILE_E2E_ARCH: "x86" (the
default: the 32-bit stub and test programs of build/win32, in a 32-bit Wine prefix
build/e2e/wineprefix) or "x64" (the x86-64 ones of build/win64, in a 64-bit prefix
build/e2e-x64/wineprefix, which runs 32-bit programs too, as 64-bit Windows does). Never
the user's ~/.wine; a wineserver is kept warm for the whole run. Every test gets a fresh
directory <e2e>/tmp/<test id>/ with a `temp` folder that the launcher sees as its TEMP
(set through launch.exe, since Wine ignores the Linux TEMP) and a `work` folder for the
test's own files. README.md has the API in short.
"""

from __future__ import annotations

import atexit
import fcntl
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from dataclasses import dataclass
from pathlib import Path, PureWindowsPath

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "format"))

# The payload bytes the tests build: harness.archive_stream(...) and so on.
from payload_format import archive_stream, payload_blob, zstd_raw_frame  # noqa: E402,F401

# The builds the suite runs, passed in by ctest (the host build's own directory and the
# Windows builds its stubs come from); a run by hand finds them below build/. The run's own
# directories (Wine prefixes, test folders) and the package build are below BUILD.
BUILD = Path(os.environ.get("ONEFILE_E2E_BUILD") or ROOT / "build")
HOST_BUILD = Path(os.environ.get("ONEFILE_E2E_HOST_BUILD") or BUILD / "host")


@dataclass(frozen=True)
class Architecture:
    """What differs between the two runs of the suite: the same cases and assertions, with
    the stub, the test programs and the Wine prefix of one architecture."""
    tag: str           # as ONEFILE_E2E_ARCH and run.py --arch name it
    name: str          # as onefile-pack --list names it
    win_build: str     # the Windows build directory below build/, the preset's name
    e2e_build: str     # the run's own directory below build/: prefix, locks, test folders
    stub_name: str
    wine_arch: str     # WINEARCH of the prefix
    machine: int       # the PE machine of its images
    optional_magic: int


ARCHITECTURES = {
    "x86": Architecture("x86", "x86", "win32", "e2e", "onefile-launcher.exe", "win32",
                        0x14C, 0x10B),
    "x64": Architecture("x64", "x86-64", "win64", "e2e-x64", "onefile-launcher-x64.exe", "win64",
                        0x8664, 0x20B),
}
ARCH_VARIABLE = "ONEFILE_E2E_ARCH"
ARCH = ARCHITECTURES[os.environ.get(ARCH_VARIABLE) or "x86"]

# The loader for the run's programs. Debian's `wine` is the 32-bit one, which hands a 64-bit
# program on through start.exe, and that failed now and then under load ("ShellExecuteEx
# failed: Internal error"); the 64-bit run starts its programs with the 64-bit loader.
WINE_64BIT_LOADER = "/usr/lib/wine/wine64"
WINE = WINE_64BIT_LOADER if ARCH.tag == "x64" and os.path.exists(WINE_64BIT_LOADER) else "wine"



def win_build(arch: Architecture) -> Path:
    """An architecture's Windows build: ONEFILE_E2E_WIN32_BUILD or ONEFILE_E2E_WIN64_BUILD."""
    return Path(os.environ.get(f"ONEFILE_E2E_{arch.win_build.upper()}_BUILD")
                or BUILD / arch.win_build)


WIN_BUILD = win_build(ARCH)
E2E_BUILD = BUILD / ARCH.e2e_build
PREFIX = E2E_BUILD / "wineprefix"
TMP_ROOT = E2E_BUILD / "tmp"

# Generous: a parent and child run takes about 0.15 s on a warm server, a large payload a
# few seconds. Only a hung process reaches it.
DEFAULT_TIMEOUT = 60.0

# Set by run.py for the worker processes it starts: the prefix exists and the server is warm.
SESSION_VARIABLE = "ONEFILE_E2E_SESSION"

MESSAGE_HEADER = b"Error, couldn't find attached data header.\n"
MESSAGE_DECODE = b"Error, couldn't decode attached data.\n"


class HarnessError(AssertionError):
    """The test bed itself failed (a missing build product, launch.exe could not start the
    program, a time bound ran out); reported as a test failure with the reason."""


class LauncherToolNeverRan(HarnessError):
    """Wine ended launch.exe non-zero before it wrote a single byte: the test bed's own
    process never started (seen now and then for a 64-bit launch.exe in a busy 64-bit
    prefix, in about 10 ms), so nothing the test runs has run either."""


# ---------------------------------------------------------------- Wine and its prefix


def wine_missing_reason() -> str | None:
    for program in ("wine", "wineserver", "wineboot"):
        if shutil.which(program) is None:
            return f"Wine is not installed ({program} is not on PATH)"
    return None


def require_wine() -> None:
    reason = wine_missing_reason()
    if reason is not None:
        raise unittest.SkipTest(reason)


def wine_environment() -> dict[str, str]:
    env = {name: value for name, value in os.environ.items()
           if not name.startswith(("VORLEX_", "WINE"))}
    # No windows on a developer's desktop; UTF-8 so that Wine decodes non-ASCII arguments.
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    env["LC_ALL"] = "C.UTF-8"
    env["WINEPREFIX"] = str(PREFIX)
    # With 64-bit Wine installed a new prefix is 64-bit unless told; the 32-bit runs keep
    # the 32-bit prefix they always had.
    env["WINEARCH"] = ARCH.wine_arch
    env["WINEDEBUG"] = "-all"
    # No Mono or Gecko installer; no debugger on a crash (it adds time and stderr text).
    env["WINEDLLOVERRIDES"] = "mscoree,mshtml=;winedbg.exe=d"
    return env


def ensure_prefix() -> None:
    """Creates the prefix once; later runs reuse it. Safe against parallel callers."""
    ready = PREFIX / ".onefile-ready"
    if ready.exists():
        return
    E2E_BUILD.mkdir(parents=True, exist_ok=True)
    with open(E2E_BUILD / "prefix.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if ready.exists():
            return
        env = wine_environment()
        # A half-made prefix of an interrupted run: its server first, then its files.
        subprocess.run(["wineserver", "-k"], env=env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=60)
        shutil.rmtree(PREFIX, ignore_errors=True)
        subprocess.run(["wineboot", "-i"], env=env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True,
                       timeout=300)
        # The registry reaches the disk when the server ends.
        subprocess.run(["wineserver", "-w"], env=env, check=True, timeout=300)
        ready.touch()


# Held shared by every run that uses the server, so that only the last one to end stops it:
# runs of several test suites may overlap on one machine.
_server_lock = None


def start_server() -> None:
    """Keeps a wineserver running for the prefix until stop_server(); joins one that runs."""
    global _server_lock
    ensure_prefix()
    _server_lock = open(E2E_BUILD / "server.lock", "a")
    fcntl.flock(_server_lock, fcntl.LOCK_SH)
    # Exit status 2: a server for this prefix is running already. The server and the
    # prefix's service processes keep the standard handles of whoever started them for as
    # long as they live: start them here on /dev/null, never from a test whose pipes they
    # would then hold open after its run has ended.
    quiet = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    done = subprocess.run(["wineserver", "-p"], env=wine_environment(), timeout=60, **quiet)
    if done.returncode not in (0, 2):
        raise HarnessError(f"wineserver -p failed with {done.returncode}")
    subprocess.run([WINE, "cmd", "/c", "exit"], env=wine_environment(), cwd=scratch_cwd(),
                   timeout=120, **quiet)



def start_reliability_session(tool: str) -> Path | None:
    """For the reliability scripts: a prefix and a wineserver of their own, apart from the
    test runs', and the tool's work directory build/<tool>. None, with the reason printed,
    where Wine is missing."""
    global E2E_BUILD, PREFIX
    reason = wine_missing_reason()
    if reason:
        print(f"{tool}: {reason}", file=sys.stderr)
        return None
    # A prefix is of one architecture: the x86-64 pass (ONEFILE_E2E_ARCH=x64) has its own.
    E2E_BUILD = BUILD / ("reliability" if ARCH.tag == "x86" else f"reliability-{ARCH.tag}")
    PREFIX = E2E_BUILD / "wineprefix"
    start_server()
    os.environ[SESSION_VARIABLE] = "1"
    return BUILD / tool

def stop_server() -> None:
    """Stops the server, unless another run still uses it."""
    global _server_lock
    if _server_lock is None:
        return
    try:
        fcntl.flock(_server_lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        pass
    else:
        subprocess.run(["wineserver", "-k"], env=wine_environment(), timeout=60,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _server_lock.close()
    _server_lock = None


_server_started_here = False


def ensure_session() -> None:
    """For tests run without run.py (plain unittest): prefix and server on first use.

    The server must not be started by a test's own wine call: it would then belong to that
    run's process group, which the harness kills when the run is over."""
    global _server_started_here
    if os.environ.get(SESSION_VARIABLE) or _server_started_here:
        return
    start_server()
    _server_started_here = True
    atexit.register(stop_server)


# ---------------------------------------------------------------- build products


def _shown(path: Path) -> str:
    """A path as the reader typed it: relative to the checkout when it is below it."""
    return str(path.relative_to(ROOT)) if path.is_relative_to(ROOT) else str(path)


BUILD_COMMAND = f"cmake --build {_shown(WIN_BUILD)}"


def _built(path: Path, how: str) -> Path:
    if not path.exists():
        raise HarnessError(f"{_shown(path)} is missing: build it with `{how}`")
    return path


def stub() -> Path:
    """The launcher stub of the run's architecture, never packed."""
    return _built(WIN_BUILD / ARCH.stub_name, BUILD_COMMAND)


def tool(name: str) -> Path:
    """A Windows-side helper program: launch.exe, ctrl-event.exe, hold-file.exe,
    move-file.exe, noop.exe, echo-args.exe, exit-code.exe, canary.exe, run-dll.exe."""
    return _built(WIN_BUILD / "tests" / "tools" / name, BUILD_COMMAND)


def fixture(name: str) -> Path:
    """A program DLL fixture: probe.dll, helper.dll, uses-helper.dll, no-entry.dll,
    decorated.dll, needs-missing.dll."""
    return _built(WIN_BUILD / "tests" / "fixtures" / name, BUILD_COMMAND)


def other_fixture(name: str) -> Path:
    """A fixture of the other architecture's build: a DLL this run's processes cannot load."""
    other = next(a for a in ARCHITECTURES.values() if a is not ARCH)
    return _built(win_build(other) / "tests" / "fixtures" / name,
                  f"cmake --build {_shown(win_build(other))}")


def host_tool(name: str) -> Path:
    return _built(HOST_BUILD / name, f"cmake --build {_shown(HOST_BUILD)}")


# ---------------------------------------------------------------- paths


def to_windows(path: Path | str) -> str:
    """A Linux path as Wine's Z: drive shows it: /a/b c -> Z:\\a\\b c."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def from_windows(path: str) -> Path:
    """A Windows path back to Linux: Z:\\a\\b -> /a/b; \\\\?\\ prefixes and the prefix's own
    drives (C:\\users\\...) are understood."""
    if path.startswith("\\\\?\\"):
        path = path[4:]
    windows = PureWindowsPath(path)
    drive = windows.drive.lower()
    if not re.fullmatch(r"[a-z]:", drive):
        raise ValueError(f"not a drive path: {path!r}")
    base = Path("/") if drive == "z:" else Path(os.path.realpath(PREFIX / "dosdevices" / drive))
    return base.joinpath(*windows.parts[1:])


# The mark a run writes beside its unpack directory for the sweep (launcher/run_mark.h).
MARK_SUFFIX = ".vorlex-onefile-run"


def run_directories(temp: Path) -> list[Path]:
    """What a temp directory holds but the runs' marks, sorted."""
    return sorted(p for p in temp.iterdir() if not p.name.endswith(MARK_SUFFIX))


def mark_of(directory: Path) -> Path:
    return directory.with_name(directory.name + MARK_SUFFIX)


def tree(directory: Path) -> list[str]:
    """Everything below a directory, as sorted relative paths with "/"; directories end in "/"."""
    entries = []
    for path in sorted(directory.rglob("*")):
        relative = path.relative_to(directory).as_posix()
        entries.append(relative + "/" if path.is_dir() and not path.is_symlink() else relative)
    return entries


# ---------------------------------------------------------------- building executables


def _run_host_tool(command: list[str]) -> None:
    done = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=DEFAULT_TIMEOUT)
    if done.returncode != 0:
        raise HarnessError(f"{' '.join(command)} failed with {done.returncode}:\n"
                           + done.stderr.decode(errors="replace"))


def pack(app_dir: Path, main: str, out: Path, options=(), *, unpack_dir: str | None = None,
         stub_exe: Path | None = None) -> Path:
    """Packs an application directory with onefile-pack (the stub is found by the tool unless
    stub_exe names one); `options` go before the operands (--icon FILE, --console, ...), and
    unpack_dir is passed as --unpack-dir."""
    command = [str(host_tool("onefile-pack")), *map(str, options), "--main", main, "-o", str(out)]
    if unpack_dir is not None:
        command += ["--unpack-dir", unpack_dir]
    if stub_exe is not None:
        command += ["--stub", str(stub_exe)]
    _run_host_tool(command + [str(app_dir)])
    return out


def test_hooks_stub() -> Path:
    """The launcher stub built with test hooks (VORLEX_ONEFILE_TEST_NO_JOB=1 makes the child's
    job assignment fail, VORLEX_ONEFILE_TEST_NO_TOKEN=1 the run token's creation,
    VORLEX_ONEFILE_TEST_NO_CHILD=1 its CreateProcessW with error 2), which the product never
    has."""
    return _built(WIN_BUILD / "tests" / "test-hooks" / ARCH.stub_name, BUILD_COMMAND)


def write_test_exe(out: Path, *, raw_blob: bytes | None = None,
                   archive: bytes | None = None, first: tuple[str, Path] | None = None,
                   window_log: int | None = None, stub_exe: Path | None = None) -> Path:
    """A stub with a payload chosen byte for byte, through onefile-write-test-exe: exactly
    one of raw_blob (the whole blob), archive (an archive stream, compressed by the tool) or
    first (entry name and directory)."""
    if sum(x is not None for x in (raw_blob, archive, first)) != 1:
        raise ValueError("give exactly one of raw_blob, archive, first")
    command = [str(host_tool("onefile-write-test-exe")), "--stub", str(stub_exe or stub()),
               "-o", str(out)]
    if raw_blob is not None:
        blob_file = out.with_name(out.name + ".blob")
        blob_file.write_bytes(raw_blob)
        command += ["--raw-blob", str(blob_file)]
    elif archive is not None:
        stream_file = out.with_name(out.name + ".stream")
        stream_file.write_bytes(archive)
        command += ["--archive-stream", str(stream_file)]
    else:
        command += ["--first", first[0], str(first[1])]
    if window_log is not None:
        command += ["--window-log", str(window_log)]
    _run_host_tool(command)
    return out


def make_blob(archive: bytes, out: Path, window_log: int | None = None) -> bytes:
    """The payload blob the packing tool makes of an archive stream (a compressed frame)."""
    stream_file = out.with_name(out.name + ".stream")
    stream_file.write_bytes(archive)
    command = [str(host_tool("onefile-write-test-exe")), "--make-blob", str(stream_file),
               "-o", str(out)]
    if window_log is not None:
        command += ["--window-log", str(window_log)]
    _run_host_tool(command)
    return out.read_bytes()


def make_app(app_dir: Path, files: dict[str, bytes | Path]) -> Path:
    """An application directory: relative name ("/" or "\\" separated) -> bytes, or a file
    to copy (a fixture, usually)."""
    for name, content in files.items():
        path = app_dir.joinpath(*re.split(r"[\\/]", name))
        path.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(content, Path):
            shutil.copyfile(content, path)
        else:
            path.write_bytes(content)
    return app_dir


# ---------------------------------------------------------------- running programs


@dataclass
class Result:
    exit_code: int  # all 32 bits, unsigned
    stdout: bytes
    stderr: bytes
    pid: int | None = None  # Windows process id of the started program, when asked for

    def records(self, cmd: str | None = None) -> list[dict]:
        """The JSON lines probe.dll wrote ({"cmd": ...}), optionally of one command."""
        found = [json.loads(line) for line in self.stdout.decode("ascii", "replace").splitlines()
                 if line.startswith("{")]
        return [r for r in found if cmd is None or r.get("cmd") == cmd]

    def record(self, cmd: str) -> dict:
        found = self.records(cmd)
        if len(found) != 1:
            raise AssertionError(f"expected one {cmd!r} record, got {len(found)}:\n{self}")
        return found[0]

    def __str__(self) -> str:
        return (f"exit code {self.exit_code} ({self.exit_code:#010x})\n"
                f"stdout: {self.stdout!r}\nstderr: {self.stderr!r}")


_CODE_LINE = re.compile(rb"launch: exit code (\d+)\n\Z")
# Wine 8's 64-bit loader process now and then fails glibc's exit-time check after the Windows
# program has ended and launch.exe has written its last line (seen once, under load, in
# thousands of runs); the line is the Linux side's, after everything the test judges.
_LOADER_EXIT_NOISE = re.compile(
    rb"Inconsistency detected by ld\.so: dl-fini\.c: \d+: _dl_fini: Assertion [^\n]*\n\Z")
# Wine's client library now and then reports a failed write to the server's pipe as one of
# the run's processes goes away (seen a few times, under load, mostly in runs whose child ends
# within moments, before or after launch.exe's last line, once cut off at the end of the
# output): a line of the Linux side, never one a Windows program wrote, wherever it falls.
_CLIENT_EXIT_NOISE = re.compile(
    rb"^wine client error:[0-9a-f]+:(?: write: Bad file descriptor)?\n|"
    rb"^wine client error:[0-9a-f]+:[^\n]*\Z", re.M)


def _without_loader_noise(stderr: bytes) -> bytes:
    stderr = _CLIENT_EXIT_NOISE.sub(b"", stderr)
    return _LOADER_EXIT_NOISE.sub(b"", stderr) if ARCH.tag == "x64" else stderr
_PID_LINE = re.compile(rb"\Alaunch: pid (\d+)\n")


def scratch_cwd() -> Path:
    """The directory every Wine process of the run starts in unless a test names another.
    Never the repository: under Wine 8 the shell delete of a tree that holds a path longer
    than MAX_PATH empties the current directory of the deleting process instead."""
    directory = TMP_ROOT / "_cwd"
    directory.mkdir(parents=True, exist_ok=True)
    return directory


def _launch_command(program: Path | str | None, args, *, temp: Path | None,
                    cwd: Path | str | None, env: dict[str, str | None] | None,
                    raw_command_line: str | None, print_pid: bool) -> list[str]:
    command = [WINE, str(tool("launch.exe")), "--print-code"]
    if print_pid:
        command.append("--print-pid")
    if temp is not None:
        command += ["--temp", to_windows(temp)]
    if cwd is None:
        cwd = scratch_cwd()
    command += ["--cwd", to_windows(cwd) if isinstance(cwd, Path) else cwd]
    for name, value in (env or {}).items():
        command += ["--unset", name] if value is None else ["--env", f"{name}={value}"]
    if raw_command_line is not None and len(raw_command_line) > 8192:
        # Near the system's limit the line would not fit into launch.exe's own: by file.
        directory = TMP_ROOT / "_raw"
        directory.mkdir(parents=True, exist_ok=True)
        with tempfile.NamedTemporaryFile("w", encoding="utf-8", suffix=".txt", dir=directory,
                                         delete=False) as file:
            file.write(raw_command_line)
        command += ["--raw-command-line-file", to_windows(file.name)]
    elif raw_command_line is not None:
        command += ["--raw-command-line", raw_command_line]
    command.append("--")
    if program is not None:
        command.append(to_windows(program) if isinstance(program, Path) else program)
    command += list(args)
    return command


class Running:
    """A program started through launch.exe that runs while the test goes on. Output is
    collected on threads; wait() gives the Result. As a context manager, leaving it kills
    whatever of the run is still alive."""

    def __init__(self, command: list[str], print_pid: bool, timeout: float):
        self._print_pid = print_pid
        self._timeout = timeout
        self._deadline = time.monotonic() + timeout
        self._changed = threading.Condition()
        self._out = bytearray()
        self._err = bytearray()
        # A session of its own: Wine's processes of this run keep its process group though
        # their Linux parents change, so one killpg reaches all of them.
        self._popen = subprocess.Popen(command, env=wine_environment(), stdin=subprocess.DEVNULL,
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                       start_new_session=True, cwd=scratch_cwd())
        self._readers = [threading.Thread(target=self._collect, args=(stream, buffer), daemon=True)
                         for stream, buffer in ((self._popen.stdout, self._out),
                                                (self._popen.stderr, self._err))]
        for reader in self._readers:
            reader.start()

    def _collect(self, stream, buffer: bytearray) -> None:
        for chunk in iter(lambda: stream.read1(65536), b""):
            with self._changed:
                buffer += chunk
                self._changed.notify_all()
        with self._changed:
            self._changed.notify_all()

    def wait_for(self, pattern: bytes, stream: str = "stdout", timeout: float | None = None):
        """Waits until the stream's output so far matches the regular expression; returns the
        match. Fails if the output ends or the time bound passes first."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + (timeout if timeout is not None else self._timeout)
        with self._changed:
            while True:
                match = regex.search(bytes(self._out if stream == "stdout" else self._err))
                if match:
                    return match
                ended = not any(reader.is_alive() for reader in self._readers)
                left = deadline - time.monotonic()
                if ended or left <= 0:
                    raise HarnessError(
                        f"{'the output ended' if ended else 'timed out'} before {stream} "
                        f"matched {pattern!r}:\nstdout: {bytes(self._out)!r}\n"
                        f"stderr: {bytes(self._err)!r}")
                self._changed.wait(min(left, 0.5))

    @property
    def pid(self) -> int:
        """The Windows process id of the started program (needs print_pid=True)."""
        if not self._print_pid:
            raise HarnessError("start the program with print_pid=True to know its pid")
        return int(self.wait_for(_PID_LINE.pattern, "stderr").group(1))

    def wait(self, timeout: float | None = None) -> Result:
        left = self._deadline - time.monotonic() if timeout is None else timeout
        try:
            self._popen.wait(timeout=max(left, 0))
        except subprocess.TimeoutExpired:
            self.kill()
            raise HarnessError(f"timed out after {self._timeout:g} s: {self._popen.args}\n"
                               f"stdout: {bytes(self._out)!r}\nstderr: {bytes(self._err)!r}")
        # Output ends when the last process holding the pipes ends, which may outlive
        # launch.exe (a program that started one more): kill what is left of the run.
        self.kill()
        # A process outside the run that got its handles (one of Wine's service processes
        # started on demand) may hold the pipes open for good: what launch.exe wrote before
        # it ended is in the pipe already, so the readers get a moment, not for ever.
        for reader in self._readers:
            reader.join(timeout=5)
        return self._result()

    def _result(self) -> Result:
        stdout, stderr = bytes(self._out), bytes(self._err)
        pid = None
        if self._print_pid:
            match = _PID_LINE.match(stderr)
            if match:
                pid = int(match.group(1))
                stderr = stderr[match.end():]
        stderr = _without_loader_noise(stderr)
        code = _CODE_LINE.search(stderr)
        if code is None and not stdout and not stderr and self._popen.returncode != 0:
            raise LauncherToolNeverRan(f"Wine ended launch.exe with {self._popen.returncode} "
                                       "before it wrote anything")
        if code is None:
            raise HarnessError(f"launch.exe did not report an exit code (it ended with "
                               f"{self._popen.returncode}):\nstdout: {stdout!r}\n"
                               f"stderr: {stderr!r}")
        return Result(int(code.group(1)), stdout, stderr[:code.start()], pid)

    def kill(self) -> None:
        try:
            os.killpg(self._popen.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass
        self._popen.wait()

    def __enter__(self) -> Running:
        return self

    def __exit__(self, *exc) -> None:
        self.kill()


def start(program: Path | str | None, args=(), *, temp: Path | None = None,
          cwd: Path | str | None = None, env: dict[str, str | None] | None = None,
          raw_command_line: str | None = None, print_pid: bool = False,
          timeout: float = DEFAULT_TIMEOUT) -> Running:
    """Starts a program through launch.exe and returns at once. program is a Linux Path
    (passed as Z:\\...) or a str passed as typed (a relative name, with cwd). env maps a name
    to a value, or to None to remove the variable, applied in order. raw_command_line
    replaces the quoted command line; program then names the application, or is None."""
    ensure_session()
    command = _launch_command(program, args, temp=temp, cwd=cwd, env=env,
                              raw_command_line=raw_command_line, print_pid=print_pid)
    return Running(command, print_pid, timeout)


def launch(program: Path | str | None, args=(), **options) -> Result:
    """Runs a program through launch.exe to its end: start() and wait(); same options. A
    launch.exe that never ran is started once more, with a note."""
    try:
        with start(program, args, **options) as running:
            return running.wait()
    except LauncherToolNeverRan as failure:
        note(f"{failure}; started once more")
    with start(program, args, **options) as running:
        return running.wait()


def run_wine(arguments: list[str], timeout: float = DEFAULT_TIMEOUT) -> subprocess.CompletedProcess:
    """wine ARGUMENTS..., directly: the exit code is only its low byte, argv[0] the full path,
    and TEMP the prefix's own."""
    ensure_session()
    try:
        return subprocess.run([WINE, *arguments], env=wine_environment(), cwd=scratch_cwd(),
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
    except subprocess.TimeoutExpired as expired:
        raise HarnessError(f"timed out after {timeout:g} s: wine {arguments}") from expired


def run_until_quiet(program: Path | str, args=(), *, temp: Path | None = None,
                    env: dict[str, str | None] | None = None,
                    timeout: float = DEFAULT_TIMEOUT) -> Result:
    """Runs a program through launch.exe until every process that holds its output has ended,
    the detached ones it started included (start() and launch() end those with launch.exe)."""
    ensure_session()
    command = _launch_command(program, args, temp=temp, cwd=None, env=env,
                              raw_command_line=None, print_pid=False)
    try:
        done = subprocess.run(command, env=wine_environment(), cwd=scratch_cwd(),
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
    except subprocess.TimeoutExpired as expired:
        raise HarnessError(f"timed out after {timeout:g} s: {command}") from expired
    stderr = _without_loader_noise(done.stderr)
    code = _CODE_LINE.search(stderr)
    if code is None:
        raise HarnessError(f"launch.exe did not report an exit code:\n{done.stderr!r}")
    return Result(int(code.group(1)), done.stdout, stderr[:code.start()])


def terminate(pid: int) -> None:
    """Ends a Windows process at once, as Task Manager does (no handler runs)."""
    done = run_wine([str(tool("ctrl-event.exe")), "--terminate", str(pid)])
    if done.returncode != 0:
        raise HarnessError(f"ctrl-event --terminate failed: {done.stderr!r}")


def alive(pid: int) -> bool:
    """Whether a Windows process still runs."""
    return run_wine([str(tool("ctrl-event.exe")), "--alive", str(pid)]).returncode == 0


def ctrl_event(pid: int, event: int) -> None:
    """Delivers console control event 0, 1, 2, 5 or 6 to a Windows process."""
    done = run_wine([str(tool("ctrl-event.exe")), str(pid), str(event)])
    if done.returncode != 0:
        raise HarnessError(f"ctrl-event failed: {done.stderr!r}")


def children_of(pid: int, timeout_ms: int = 10000) -> list[tuple[int, str]]:
    """(pid, exe name) of each child of a Windows process, waiting up to timeout_ms for one."""
    done = run_wine([str(tool("ctrl-event.exe")), "--find-child-of", str(pid),
                     "--timeout-ms", str(timeout_ms)])
    if done.returncode != 0:
        raise HarnessError(f"no child of {pid}: {done.stderr!r}")
    return [(int(child), name) for child, name in
            (line.split("\t", 1) for line in done.stdout.decode().splitlines())]


def hold_file(path: Path, seconds: float, share_delete: bool = True,
              write: bool = False, delete: bool = False) -> Running:
    """Starts hold-file.exe on a path (open for reading, and for writing with `write`, for
    deleting with `delete`) and returns once it holds it."""
    args = ([to_windows(path), str(seconds)] + ([] if share_delete else ["--no-share-delete"])
            + (["--write"] if write else []) + (["--delete"] if delete else []))
    running = start(tool("hold-file.exe"), args)
    running.wait_for(rb"holding\n")
    return running


# ---------------------------------------------------------------- test cases


class WineTestCase(unittest.TestCase):
    """Skips when Wine is missing; gives every test a fresh directory with `temp` (the
    launcher's TEMP) and `work` (the test's own files) below build/e2e/tmp/<test id>."""

    def setUp(self) -> None:
        require_wine()
        self.dir = TMP_ROOT / re.sub(r"[^A-Za-z0-9_.-]", "_", self.id())
        shutil.rmtree(self.dir, ignore_errors=True)
        self.temp = self.dir / "temp"
        self.work = self.dir / "work"
        self.temp.mkdir(parents=True)
        self.work.mkdir()

    def new_dir(self, name: str) -> Path:
        """A further fresh directory in this test's folder (a TEMP of its own per subtest)."""
        path = self.dir / name
        shutil.rmtree(path, ignore_errors=True)
        path.mkdir(parents=True)
        return path

    def launch(self, program: Path | str | None, args=(), **options) -> Result:
        options.setdefault("temp", self.temp)
        return launch(program, args, **options)

    def start(self, program: Path | str | None, args=(), **options) -> Running:
        options.setdefault("temp", self.temp)
        running = start(program, args, **options)
        self.addCleanup(running.kill)
        return running

    def left_in_temp(self, temp: Path | None = None) -> list[str]:
        return tree(temp or self.temp)

    def assertEnding(self, result: Result, exit_code: int, stdout: bytes = b"",
                     stderr: bytes = b"") -> None:
        """The exact exit code and the exact bytes on both streams."""
        self.assertEqual((exit_code, stdout, stderr),
                         (result.exit_code, result.stdout, result.stderr), str(result))


def note(text: str) -> None:
    """A line for the reader of the test run (a size, a count), not a check."""
    print(f"note: {text}", file=sys.stderr, flush=True)
