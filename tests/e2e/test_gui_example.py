"""The windowed example (examples/gui) on an X display of its own: packed with its icon and
version information, started under Wine on Xvfb, its window appears with its title, a
screenshot shows the text and the picture from the payload where the window drew them,
Escape or the close button closes it, the run ends with the program's exit code 42 and the
unpack directory is gone. The screenshot stays in build/e2e/gui-example.png (the window
alone in gui-example-window.png).

It runs in a Wine prefix of its own (build/e2e/gui-wineprefix) with a wineserver of its own:
Wine binds its desktop, and with it every window of the server's processes, to the display
of the process that first needs one, and in the suite's shared server that is a process with
no display at all. There is no window manager: Wine draws the frame and title bar itself.
"""

import fcntl
import json
import os
import subprocess
import time

import harness
import screen
from harness import to_windows, tool

TITLE = "Vorlex onefile GUI example"
EXIT_CODE_CLOSED = 42
# The picture's quadrants (examples/gui/make_picture.py): 64 x 48 pixels each.
RED, GREEN, BLUE, YELLOW = (255, 0, 0), (0, 160, 0), (0, 0, 255), (255, 200, 0)
SCREENSHOT = harness.E2E_BUILD / "gui-example.png"
WINDOW_SCREENSHOT = harness.E2E_BUILD / "gui-example-window.png"
GUI_PREFIX = harness.E2E_BUILD / "gui-wineprefix"
QUIET = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def gui_environment(display: str | None) -> dict[str, str]:
    env = {**harness.wine_environment(), "WINEPREFIX": str(GUI_PREFIX)}
    if display:
        env["DISPLAY"] = display
    return env


def ensure_gui_prefix() -> None:
    """Made once with no display (wineboot), with Wine drawing the window frames itself,
    its server ended, so that the next one starts with the test's display."""
    ready = GUI_PREFIX / ".onefile-gui-ready"
    if ready.exists():
        return
    harness.E2E_BUILD.mkdir(parents=True, exist_ok=True)
    with open(harness.E2E_BUILD / "gui-prefix.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if ready.exists():
            return
        env = gui_environment(None)
        subprocess.run(["wineserver", "-k"], env=env, timeout=60, **QUIET)
        subprocess.run(["wineboot", "-i"], env=env, check=True, timeout=300, **QUIET)
        subprocess.run([harness.WINE, "reg", "add", "HKCU\\Software\\Wine\\X11 Driver", "/v",
                        "Managed", "/t", "REG_SZ", "/d", "N", "/f"], env=env, check=True,
                       timeout=120, **QUIET)
        subprocess.run(["wineserver", "-w"], env=env, check=True, timeout=300)
        ready.touch()


def pack_gui(out):
    example = harness.WIN_BUILD / "examples" / "gui"
    return harness.pack(example / "app", "gui.dll", out,
                        ["--icon", example / "gui.ico", "--file-version", "1.0.0",
                         "--description", "onefile GUI example"])


class GuiExample(harness.WineTestCase):
    def setUp(self) -> None:
        super().setUp()
        missing = screen.missing_tools()
        if missing:
            self.fail(missing)
        self.exe = pack_gui(self.work / "gui.exe")
        ensure_gui_prefix()

    def run_window(self, close) -> tuple[screen.Screenshot, dict]:
        """Starts the example on a display of its own, checks what it drew, calls
        close(display, window id, geometry), and checks how the run ended."""
        temp = self.new_dir(f"temp-{close.__name__}")
        # One run at a time: the prefix has one server, which each run starts afresh.
        with open(harness.E2E_BUILD / "gui-run.lock", "w") as lock, screen.Display() as display:
            fcntl.flock(lock, fcntl.LOCK_EX)
            env = gui_environment(display.name)
            # A server of this display's own, outside the test's process group.
            subprocess.run(["wineserver", "-k"], env=env, timeout=60, **QUIET)
            subprocess.run(["wineserver", "-p"], env=env, timeout=60, **QUIET)
            # The output goes to files: the desktop process that the first window starts
            # inherits the streams and outlives the run, so pipes would never reach their end.
            out_file, err_file = temp.with_suffix(".out"), temp.with_suffix(".err")
            with open(out_file, "wb") as out, open(err_file, "wb") as err:
                process = subprocess.Popen(
                    [harness.WINE, str(tool("launch.exe")), "--temp", to_windows(temp),
                     "--print-code", "--", to_windows(self.exe)],
                    env=env, cwd=harness.scratch_cwd(), stdin=subprocess.DEVNULL, stdout=out,
                    stderr=err, start_new_session=True)
            try:
                window = display.find_window(TITLE)
                self.assertIsNotNone(window, "no window of that title appeared")
                geometry = dict(line.split("=", 1) for line in display.xdotool(
                    "getwindowgeometry", "--shell", window).stdout.decode().split())
                geometry = {key: int(value) for key, value in geometry.items()
                            if key in ("X", "Y", "WIDTH", "HEIGHT")}
                # The picture drawn: wait for the first paint to reach the screen.
                deadline = time.monotonic() + 30
                shot = display.screenshot()
                while shot.find(RED) is None and time.monotonic() < deadline:
                    time.sleep(0.1)
                    shot = display.screenshot()
                self.check_drawing(shot, geometry)
                close(display, window, geometry)
                process.wait(timeout=60)
            finally:
                if process.poll() is None:
                    os.killpg(process.pid, 9)
                    process.wait()
                subprocess.run(["wineserver", "-k"], env=env, timeout=60, **QUIET)
        err = err_file.read_bytes().replace(b"\r\n", b"\n")
        self.assertEqual(f"launch: exit code {EXIT_CODE_CLOSED}\n".encode(), err)
        self.assertEqual(b"", out_file.read_bytes(), "no output, no console")
        self.assertEqual([], self.left_in_temp(temp))
        return shot, geometry

    def check_drawing(self, shot: screen.Screenshot, geometry: dict) -> None:
        red = shot.find(RED)
        self.assertIsNotNone(red, "the picture's red quadrant is nowhere on the screen")
        left, top, right, bottom = red
        self.assertEqual((64, 48), (right - left, bottom - top))
        window_left, window_top = geometry["X"], geometry["Y"]
        self.assertTrue(window_left < left and window_top < top and
                        right < window_left + geometry["WIDTH"], (red, geometry))
        for colour, (dx, dy) in ((GREEN, (64, 0)), (BLUE, (0, 48)), (YELLOW, (64, 48))):
            with self.subTest(colour=colour):
                self.assertEqual(colour, shot.pixel(left + dx + 32, top + dy + 24))
                self.assertEqual(colour, shot.pixel(left + dx, top + dy))
        # The line of text above the picture: dark pixels on the white background.
        text_band = [shot.pixel(x, y) for y in range(top - 56, top - 8)
                     for x in range(left, left + 300)]
        self.assertGreater(sum(1 for p in text_band if max(p) < 96), 50)
        self.assertEqual((255, 255, 255), shot.pixel(left + 200, top + 24))

    def test_the_window_shows_title_text_and_picture_and_escape_ends_the_run(self):
        info = json.loads(self.launch(tool("resource-info.exe"), [to_windows(self.exe)]).stdout)
        self.assertEqual("onefile GUI example", info["strings"]["FileDescription"])
        self.assertEqual(1, info["icon_count"])

        def escape(display, window, geometry):
            display.xdotool("windowfocus", "--sync", window)
            display.xdotool("key", "--clearmodifiers", "Escape")
        shot, g = self.run_window(escape)
        shot.save_png(SCREENSHOT)
        shot.save_png(WINDOW_SCREENSHOT, (g["X"], g["Y"], g["X"] + g["WIDTH"], g["Y"] + g["HEIGHT"]))

    def test_the_close_button_ends_the_run_with_the_programs_code(self):
        def close_button(display, window, geometry):
            # The rightmost of the title bar's buttons, which Wine draws itself.
            x = geometry["X"] + geometry["WIDTH"] - 12
            y = geometry["Y"] + 11
            display.xdotool("mousemove", "--sync", str(x), str(y))
            display.xdotool("click", "1")
        self.run_window(close_button)
