"""A packed GUI executable that fails where nobody can see its standard error: started with
no standard handles, as the desktop starts it, on an X display of its own, it shows its
"Error, ..." line and the reason line in a message box titled with its file name. The box's
texts are read through the window manager (window-text.exe), the test closes it as a user
would (Enter), and the run then ends with exit code 2, as before, with nothing written.
A screenshot of each box stays in build/e2e/error-box-<case>.png.

With a standard error to write to, the same failures write the two lines there and show no
box: the other tests of these failures (test_launcher, test_reliability_faults) run without
a display at all, where a box would never be answered.

It shares the windowed example's prefix and its lock (test_gui_example): Wine binds its
desktop to the display of the first process that needs one.
"""

import fcntl
import json
import os
import re
import subprocess
import time

import harness
import screen
from harness import fixture, to_windows, tool
from test_gui_example import QUIET, ensure_gui_prefix, gui_environment

SHOTS = harness.E2E_BUILD


class ErrorBox(harness.WineTestCase):
    def setUp(self) -> None:
        super().setUp()
        missing = screen.missing_tools()
        if missing:
            self.fail(missing)
        ensure_gui_prefix()

    def run_without_handles(self, exe, name: str, temp, env_args=(),
                            unwritable_stderr=False) -> tuple[dict, bytes]:
        """Starts exe with no standard handles on a display of its own (or, unwritable_stderr,
        with a standard error that refuses every write: a descriptor open for reading only),
        reads the box titled with its file name, closes it with Enter, and returns the box's
        texts and what launch.exe wrote (the exit code line alone if the launcher wrote
        nothing; nothing at all when its standard error refuses writes too)."""
        with open(harness.E2E_BUILD / "gui-run.lock", "w") as lock, screen.Display() as display:
            fcntl.flock(lock, fcntl.LOCK_EX)
            env = gui_environment(display.name)
            subprocess.run(["wineserver", "-k"], env=env, timeout=60, **QUIET)
            subprocess.run(["wineserver", "-p"], env=env, timeout=60, **QUIET)
            out_file, err_file = self.work / f"{name}.out", self.work / f"{name}.err"
            handles = [] if unwritable_stderr else ["--no-std-handles"]
            err_file.write_bytes(b"")
            with open(out_file, "wb") as out, open(err_file, "rb" if unwritable_stderr else "wb") as err:
                process = subprocess.Popen(
                    [harness.WINE, str(tool("launch.exe")), *handles, "--temp",
                     to_windows(temp), *env_args, "--print-code", "--", to_windows(exe)],
                    env=env, cwd=harness.scratch_cwd(), stdin=subprocess.DEVNULL, stdout=out,
                    stderr=err, start_new_session=True)
            try:
                window = display.find_window(exe.name)
                self.assertIsNotNone(window, f"no box titled {exe.name} appeared")
                texts = subprocess.run(
                    [harness.WINE, str(tool("window-text.exe")), exe.name], env=env,
                    cwd=harness.scratch_cwd(), stdin=subprocess.DEVNULL, capture_output=True,
                    timeout=120)
                self.assertEqual(0, texts.returncode, texts.stderr)
                box = json.loads(texts.stdout)
                time.sleep(0.5)  # the text drawn
                display.screenshot().save_png(SHOTS / f"error-box-{name}-{harness.ARCH.name}.png")
                self.assertIsNone(process.poll(), "the run ended while its box was open")
                display.xdotool("windowfocus", "--sync", window)
                display.xdotool("key", "--clearmodifiers", "Return")
                process.wait(timeout=60)
            finally:
                if process.poll() is None:
                    os.killpg(process.pid, 9)
                    process.wait()
                subprocess.run(["wineserver", "-k"], env=env, timeout=60, **QUIET)
        self.assertEqual(b"", out_file.read_bytes())
        self.assertEqual(2, process.returncode)
        return box, err_file.read_bytes().replace(b"\r\n", b"\n")

    def test_a_program_dll_whose_dependency_is_not_packed_names_it_in_the_box(self):
        app = harness.make_app(self.work / "app", {"needs-missing.dll": fixture("needs-missing.dll")})
        exe = harness.write_test_exe(self.work / "needs-missing.exe", first=("needs-missing.dll", app))
        for unwritable_stderr in (False, True):
            with self.subTest("a standard error that refuses writes" if unwritable_stderr
                              else "no standard handles"):
                temp = self.new_dir(f"temp-load-{unwritable_stderr}")
                name = "load-unwritable" if unwritable_stderr else "load"
                box, err = self.run_without_handles(exe, name, temp,
                                                    unwritable_stderr=unwritable_stderr)

                self.assertEqual(exe.name, box["title"])
                message = next(text for text in box["texts"] if text.startswith("Error"))
                first, reason = message.split("\n")
                self.assertRegex(first, r"\AError, load DLL\. \(\[Error 126\] [^\n]*\)\Z")
                self.assertEqual("missing-dependency.dll, needed by needs-missing.dll, is in "
                                 "neither the application nor System32.", reason)
                self.assertIn("OK", box["texts"])
                # The child's box, then the child's code through the parent; the directory
                # is gone.
                self.assertEqual(b"" if unwritable_stderr else b"launch: exit code 2\n", err)
                self.assertEqual([], self.left_in_temp(temp))

    def test_a_temp_that_cannot_hold_the_unpack_directory_names_temp_in_the_box(self):
        plain = self.work / "plain file"
        plain.write_bytes(b"")
        temp = plain / "temp"
        app = harness.make_app(self.work / "app", {"probe.dll": fixture("probe.dll")})
        exe = harness.pack(app, "probe.dll", self.work / "broken temp.exe")
        # TEMP alone: GetTempPathW takes TMP first when it is set.
        box, err = self.run_without_handles(exe, "temp", temp, ["--unset", "TMP"])

        self.assertEqual(exe.name, box["title"])
        message = next(text for text in box["texts"] if text.startswith("Error"))
        first, reason = message.split("\n")
        entry = re.escape(to_windows(temp)) + r"\\onefile_\d+_\d{6}_[A-Za-z0-9_-]{11}\\probe\.dll"
        self.assertRegex(first, rf"\AError, failed to open '{entry}' for writing\.\Z")
        self.assertRegex(reason, r"\A\[Error 3\] [^\n]* The unpack directory is chosen by TEMP, "
                                 rf"which is '{re.escape(to_windows(temp))}'\.\Z")
        self.assertEqual(b"launch: exit code 2\n", err)
