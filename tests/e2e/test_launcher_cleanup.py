"""Removing the unpack directory under Wine: a file held open past the child's end, a child
that cannot be started, console control events delivered for real (through ctrl-event.exe)
during the extraction and while the child runs, and many launches at once.

The child runs probe.dll, whose commands are its arguments (tests/fixtures/probe.cpp).
"""

import re
import time

import harness
from harness import fixture, to_windows

UNPACK_NAME = re.compile(r"onefile_(\d+)_(\d{6})_([A-Za-z0-9_-]{11})")
STATUS_CONTROL_C_EXIT = 0xC000013A
# Wine's default handling of a console event ends the process with exit code 0.
WINE_DEFAULT_HANDLING_EXIT = 0


class CleanupTestCase(harness.WineTestCase):
    def pack_probe(self, name: str = "tool.exe", extra: dict | None = None, stub_exe=None):
        app = harness.make_app(self.new_dir("app"), {
            "probe.dll": fixture("probe.dll"), "data/x.txt": b"xyz", **(extra or {})})
        return harness.pack(app, "probe.dll", self.work / name, stub_exe=stub_exe)

    def launcher_child(self, running, exe) -> int:
        """The Windows process id of the launcher's child: the one child of the parent that
        runs the same executable (Wine may start helper processes of its own beside it)."""
        children = [pid for pid, name in harness.children_of(running.pid)
                    if name.lower() == exe.name.lower()]
        self.assertEqual(1, len(children), harness.children_of(running.pid))
        return children[0]

    def unpack_directory(self, timeout: float = 30.0):
        """Waits until the one unpack directory below TEMP exists; returns it."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = [p for p in self.temp.iterdir() if UNPACK_NAME.fullmatch(p.name)]
            if found:
                return found[0]
            time.sleep(0.005)
        raise harness.HarnessError("no unpack directory appeared")


class HeldFile(CleanupTestCase):
    def test_a_file_held_past_the_childs_end_leaves_the_directory_in_silence(self):
        exe = self.pack_probe()
        # The child ends on its own two seconds after "ready"; by then another process
        # holds one of its files without share-delete, and keeps it past the parent's end.
        running = self.start(exe, ["echo", "ready", "sleep", "2000", "exit", "7"])
        running.wait_for(rb"ready\n")
        unpack = self.unpack_directory()
        holder = harness.hold_file(unpack / "data" / "x.txt", 60, share_delete=False)
        self.addCleanup(holder.kill)

        result = running.wait()
        self.assertEnding(result, 7, b"ready\n")
        # A failed delete is partial: what was not held may be gone.
        self.assertTrue((unpack / "data" / "x.txt").exists(), harness.tree(self.temp))
        holder.kill()


class LaunchFailure(CleanupTestCase):
    def test_a_child_that_cannot_be_started_leaves_the_unpack_directory(self):
        many = {f"many/f{i:03}.bin": bytes([i % 251]) * 2048 for i in range(400)}
        exe = self.pack_probe(extra=many, stub_exe=harness.test_hooks_stub())
        result = self.launch(exe, ["echo", "must not run"],
                             env={"VORLEX_ONEFILE_TEST_NO_CHILD": "1"})
        self.assertEqual((2, b""), (result.exit_code, result.stdout), str(result))
        self.assertRegex(result.stderr,
                         rb"\AError, couldn't launch child \(\[Error 2\] [^\n]*\)\n\Z")
        # Everything was extracted, and nothing was removed.
        unpack = self.unpack_directory()
        self.assertEqual(len(many) + 2, len([p for p in harness.tree(unpack)
                                             if not p.endswith("/")]))

    def test_an_executable_moved_away_while_it_unpacks_ends_the_run_and_leaves_nothing(self):
        # The executable is moved away while the parent is still extracting. The child would
        # be started by the module path, where another file may be by then: nothing is
        # started, and what was unpacked is removed. Enough files to give the move a second
        # or so.
        many = {f"many/f{i:03}.bin": bytes([i % 251]) * 2048 for i in range(400)}
        exe = self.pack_probe(extra=many)
        running = self.start(exe, ["echo", "must not run"])
        self.unpack_directory()
        exe.rename(exe.with_name("moved away.exe"))

        result = running.wait()
        self.assertEnding(result, 2, stderr=b"Error, the executable was replaced before the "
                          b"program could start.\n")
        self.assertEqual([], self.left_in_temp())


class ConsoleEvents(CleanupTestCase):
    def test_an_event_during_the_extraction_leaves_nothing_behind(self):
        # Wine runs the thread that delivers the event only once a thread of the target
        # waits; the extracting main thread never does, so the handler runs when the main
        # thread starts waiting for the child. The files written by then go all the same.
        many = {f"f{i:03}.bin": bytes([i % 251]) * 2048 for i in range(300)}
        exe = self.pack_probe(extra=many)
        running = self.start(exe, ["sleep", "30000"], print_pid=True)
        self.unpack_directory()
        harness.ctrl_event(running.pid, 0)
        result = running.wait()
        self.assertEqual([], self.left_in_temp(), str(result))

    def test_each_event_while_the_child_runs_removes_the_directory(self):
        exe = self.pack_probe()
        for event in (0, 1, 2, 5, 6):
            with self.subTest(event=event):
                self.temp = self.new_dir(f"temp-{event}")
                running = self.start(exe, ["echo", "ready", "sleep", "30000"], print_pid=True)
                running.wait_for(rb"ready\n")
                child = self.launcher_child(running, exe)
                # A console event reaches both processes; the child, with no handler of its
                # own, ends by the default handling, which the parent's handler waits for.
                harness.ctrl_event(running.pid, event)
                harness.ctrl_event(child, event)
                result = running.wait()
                self.assertEqual(0, result.exit_code, str(result))
                self.assertEqual([], self.left_in_temp())

    def test_a_child_that_ignores_the_event_is_stopped_and_the_directory_removed(self):
        exe = self.pack_probe()
        running = self.start(exe, ["ignore-ctrl", "echo", "ready", "sleep", "60000"],
                             print_pid=True)
        running.wait_for(rb"ready\n")
        child = self.launcher_child(running, exe)
        harness.ctrl_event(child, 0)
        running.wait_for(rb'\{"cmd": "ctrl", "event": 0\}\n')
        harness.ctrl_event(running.pid, 0)
        result = running.wait()
        # After five seconds the child is terminated with STATUS_CONTROL_C_EXIT. The parent's
        # own code is that one when its main thread ends the process first, else Wine's
        # default handling ends it with 0; never the child's own 60-second ending.
        self.assertIn(result.exit_code, (STATUS_CONTROL_C_EXIT, WINE_DEFAULT_HANDLING_EXIT),
                      str(result))
        harness.note(f"parent ended with {result.exit_code:#x} after the lingering child")
        self.assertEqual([], self.left_in_temp())

    def test_a_closed_console_leaves_no_directory_within_the_systems_five_seconds(self):
        # Windows ends a process five seconds after a closed console, a logoff or a shutdown
        # reached its handler; Wine lets the handler run on. So the test ends the parent
        # itself when the five seconds are up (counted from before the event is sent), as
        # Windows would, with a child that ignores the event and would run a minute more.
        exe = self.pack_probe()
        for event in (2, 5, 6):
            with self.subTest(event=event):
                self.temp = self.new_dir(f"temp-{event}")
                running = self.start(exe, ["ignore-ctrl", "echo", "ready", "sleep", "60000"],
                                     print_pid=True)
                running.wait_for(rb"ready\n")
                child = self.launcher_child(running, exe)
                harness.ctrl_event(child, event)
                running.wait_for(rb'\{"cmd": "ctrl", "event": %d\}\n' % event)
                sent = time.monotonic()
                harness.ctrl_event(running.pid, event)
                time.sleep(max(0.0, sent + 5.0 - time.monotonic()))
                left = self.left_in_temp()
                if harness.alive(running.pid):
                    harness.terminate(running.pid)
                running.wait()
                self.assertEqual([], left)


class Concurrency(CleanupTestCase):
    def test_32_launches_at_once_each_get_their_own_directory_and_exit_code(self):
        exe = self.pack_probe()
        runs = [self.start(exe, ["print-args", "exit", str(100 + i)]) for i in range(32)]
        results = []
        for i, run in enumerate(runs):
            try:
                results.append(run.wait())
            except harness.LauncherToolNeverRan as failure:
                # Wine's 64-bit loader loses a start of launch.exe now and then under load,
                # before anything of ours ran: that one start is made again.
                harness.note(f"{failure}; started once more")
                results.append(self.launch(exe, ["print-args", "exit", str(100 + i)]))
        for i, result in enumerate(results):
            self.assertEqual((100 + i, b""), (result.exit_code, result.stderr), str(result))
        directories = {r.record("print-args")["dll_path"].rsplit("\\", 1)[0] for r in results}
        self.assertEqual(32, len(directories))
        for directory in directories:
            self.assertTrue(directory.startswith(to_windows(self.temp) + "\\"), directory)
        self.assertEqual([], self.left_in_temp())
