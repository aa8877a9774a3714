"""The end of the user's session (logoff, shutdown) while a packed windowed program runs, under
Wine: the program saves its work in answer to its own WM_ENDSESSION (session-saver.dll), the
launcher's parent answers its hidden window's WM_ENDSESSION only once the child has ended and
the run directory is gone.

What Wine shows and what it does not:
- Wine's session end (`wineboot --end-session`; `--shutdown` alone ends no process) sends
  WM_QUERYENDSESSION and WM_ENDSESSION to every top-level window, one process after the other
  in the order of their process ids, awaits each process's answers without a time limit and
  then ends the process. It keeps no shutdown levels (SetProcessShutdownParameters is stored
  and ignored), so the parent, whose id is the lower, is asked before the program, where
  Windows asks the program first (its level, the default 0x280, is above the parent's 0x100).
  The first test therefore ends the session with end-session.exe, in Windows' order: the
  program first, then, while it still saves, the parent.
- In Wine's own order the parent is asked first and the program is not told before the
  parent answers: the parent waits its three seconds, stops the child and removes the
  directory, so that the program never gets to save. The second test shows, with Wine's own
  session end, that the directory goes all the same, within the five seconds Windows would
  allow.
- Wine sets no time limit on an answer; the second test ends the parent itself five seconds
  after the session's end began, as Windows would.

The tests run in a Wine prefix of their own whose display driver is Wine's null driver
(windows exist, nothing is drawn; the suite's own prefix has no driver, so no window can be
made there and the launcher runs as it would without its window), one at a time with a
wineserver of their own: a session's end reaches every window of the server's processes.
"""

import contextlib
import fcntl
import subprocess
import time

import harness
from harness import fixture, to_windows, tool

SESSION_PREFIX = harness.E2E_BUILD / "session-wineprefix"
QUIET = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
# How long the program's save takes: longer than Wine takes to start its session end, shorter
# than the three seconds the parent waits for the child.
SAVE_MS = 2500
# Windows ends a process that has not answered WM_ENDSESSION about five seconds after.
SYSTEMS_LIMIT_S = 5.0


def session_environment() -> dict[str, str]:
    return {**harness.wine_environment(), "WINEPREFIX": str(SESSION_PREFIX)}


def ensure_session_prefix() -> None:
    """Made once, with Wine's null display driver, its server ended."""
    ready = SESSION_PREFIX / ".onefile-session-ready"
    if ready.exists():
        return
    harness.E2E_BUILD.mkdir(parents=True, exist_ok=True)
    with open(harness.E2E_BUILD / "session-prefix.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if ready.exists():
            return
        env = session_environment()
        subprocess.run(["wineserver", "-k"], env=env, timeout=60, **QUIET)
        subprocess.run(["wineboot", "-i"], env=env, check=True, timeout=300, **QUIET)
        subprocess.run([harness.WINE, "reg", "add", "HKCU\\Software\\Wine\\Drivers", "/v",
                        "Graphics", "/t", "REG_SZ", "/d", "null", "/f"], env=env, check=True,
                       timeout=120, **QUIET)
        subprocess.run(["wineserver", "-w"], env=env, check=True, timeout=300)
        ready.touch()


class SessionEnd(harness.WineTestCase):
    def setUp(self) -> None:
        super().setUp()
        ensure_session_prefix()
        app = harness.make_app(self.work / "app", {"session-saver.dll": fixture("session-saver.dll"),
                                                   "data/x.txt": b"xyz"})
        self.exe = harness.pack(app, "session-saver.dll", self.work / "editor.exe")
        self.saved = self.work / "saved.txt"

    @contextlib.contextmanager
    def session_server(self):
        """The session prefix with a server of its own, for this test alone; harness calls
        made meanwhile (start, children_of, terminate) go to it."""
        harness.ensure_session()
        with open(harness.E2E_BUILD / "session-run.lock", "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            env = session_environment()
            subprocess.run(["wineserver", "-k"], env=env, timeout=60, **QUIET)
            subprocess.run(["wineserver", "-p"], env=env, timeout=60, **QUIET)
            suite_prefix, harness.PREFIX = harness.PREFIX, SESSION_PREFIX
            try:
                yield
            finally:
                harness.PREFIX = suite_prefix
                subprocess.run(["wineserver", "-k"], env=env, timeout=60, **QUIET)

    def start_editor(self):
        running = self.start(self.exe, [to_windows(self.saved), str(SAVE_MS)], print_pid=True)
        running.wait_for(rb"ready\n")
        # Wine may start its desktop process as the parent's child when the parent makes the
        # first window of the server.
        children = [pid for pid, name in harness.children_of(running.pid)
                    if name.lower() == self.exe.name.lower()]
        self.assertEqual(1, len(children), harness.children_of(running.pid))
        return running, children[0]

    def end_session(self) -> subprocess.Popen:
        return subprocess.Popen([harness.WINE, "wineboot", "--end-session"],
                                env=session_environment(), cwd=harness.scratch_cwd(), **QUIET)

    def saved_text(self) -> str:
        return self.saved.read_text() if self.saved.exists() else ""

    def test_in_the_systems_order_the_programs_save_completes_before_the_directory_goes(self):
        with self.session_server():
            running, child = self.start_editor()
            # Windows tells the program first: its shutdown level is above the parent's.
            ender = self.start(tool("end-session.exe"), [str(child)])
            ender.wait_for(rb"ending\n")
            deadline = time.monotonic() + 30
            while "saving" not in self.saved_text() and time.monotonic() < deadline:
                time.sleep(0.01)
            self.assertEqual("saving\n", self.saved_text(), "the program began to save")
            self.assertNotEqual([], self.left_in_temp(), "the run still has its directory")

            # The parent now, while the program still saves, as the system does once the
            # program's turn has come: the system ends it as soon as it has answered, and
            # with it (by the job) a child that still runs. So its answer must wait for the
            # child's end, and the directory must be gone by then.
            parent = self.start(tool("end-session.exe"), [str(running.pid)])
            parent.wait_for(rb"ended\n")
            self.assertEqual("saving\nsaved\n", self.saved_text())
            self.assertEqual([], self.left_in_temp())
            ender.wait_for(rb"ended\n")
            running.wait()

    def test_in_wines_order_the_directory_goes_within_the_systems_five_seconds(self):
        with self.session_server():
            running, child = self.start_editor()
            started = time.monotonic()
            wineboot = self.end_session()
            try:
                wineboot.wait(timeout=SYSTEMS_LIMIT_S)
            except subprocess.TimeoutExpired:
                pass
            # What Windows does to a process that has not answered by now.
            left = self.left_in_temp()
            if harness.alive(running.pid):
                harness.terminate(running.pid)
            self.assertEqual([], left, f"{time.monotonic() - started:.1f} s after the end began")
            self.assertEqual(0, wineboot.wait(timeout=60))
            running.wait()
            harness.note("in Wine's order the program's save was "
                         + ("complete" if "saved" in self.saved_text() else "never made"))
