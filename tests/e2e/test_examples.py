"""The example applications, packed by onefile-pack and run as a user runs them.

hello shows what a program DLL sees (arguments, the launcher's variables, a helper DLL and a
data file beside it); lua is a real interpreter with a script and modules. Each run must end
with the application's own exit code and leave nothing in TEMP.
"""

import json
import re
import shutil

import harness
from harness import to_windows

EXAMPLES = harness.WIN_BUILD / "examples"
# {RANDOM} of the unpack directory: 11 characters of the URL-safe base64 alphabet.
RANDOM = r"[A-Za-z0-9_-]{11}"


def app_dir(name: str):
    path = EXAMPLES / name / "app"
    if not path.is_dir():
        raise harness.HarnessError(f"{path.relative_to(harness.ROOT)} is missing: build it "
                                   "with `cmake --build build/win32`")
    return path


def text(output: bytes) -> str:
    """Program output as text: UTF-8, with the C runtime's CR LF line ends made plain."""
    return output.decode("utf-8").replace("\r\n", "\n")


class ExampleTestCase(harness.WineTestCase):
    example = ""
    main = ""
    pack_options: list = []

    def setUp(self) -> None:
        super().setUp()
        self.exe = harness.pack(app_dir(self.example), self.main, self.work / f"{self.example}.exe",
                                self.pack_options)

    def run_example(self, args, program=None, **options) -> tuple[harness.Result, str]:
        result = self.launch(program or self.exe, args, **options)
        self.assertEqual([], self.left_in_temp(), "the unpack directory outlived the run")
        return result, text(result.stdout)

    def assertUnpackDirectory(self, path: str) -> None:
        """A directory of this run's own below the TEMP the launcher was given."""
        self.assertRegex(path, "^" + re.escape(to_windows(self.temp)) + r"\\onefile_\d+_\d+_"
                         + RANDOM + "$")


class Hello(ExampleTestCase):
    example = "hello"
    main = "hello.dll"

    def test_program_sees_its_arguments_variables_helper_and_data(self):
        args = ["plain", "with blank", "", "\u00fcml\u00e4ut \U0001F600"]
        result, out = self.run_example(args)
        self.assertEqual((4, b""), (result.exit_code, result.stderr), str(result))

        pattern = "\n".join([
            r"Hello, packaged world, from greeting\.dll!",
            r"message\.txt: This line was packed into the executable and read back from the "
            r"unpack directory\.",
            r"program DLL: (?P<dir>.+)\\hello\.dll",
            r"argc=5",
            r"argv\[0\]=" + re.escape(to_windows(self.exe)),
            *(rf"argv\[{i}\]=" + re.escape(arg) for i, arg in enumerate(args, 1)),
            r"VORLEX_ONEFILE_PARENT=\d+",
            r"VORLEX_ONEFILE_START=\(unset\)",
            r"VORLEX_ONEFILE_TIME_US=\d+",
            r"VORLEX_ONEFILE_RANDOM=" + RANDOM,
            r"VORLEX_ONEFILE_DIRECTORY=" + re.escape(to_windows(self.work)),
            r"VORLEX_ORIGINAL_ARGV0=" + re.escape(to_windows(self.exe)),
        ]) + "\n"
        match = re.fullmatch(pattern, out)
        self.assertIsNotNone(match, out)
        self.assertUnpackDirectory(match["dir"])

    def test_exit_code_and_the_name_the_user_typed(self):
        # Started by a relative name from its own directory, as from a command prompt.
        for args, code in ((["--exit", "7"], 7), (["--exit", "300"], 300), ([], 0),
                           (["a", "b", "c"], 3)):
            with self.subTest(args=args):
                result, out = self.run_example(args, program="hello.exe", cwd=self.work)
                self.assertEqual(code, result.exit_code, str(result))
                self.assertIn("\nVORLEX_ORIGINAL_ARGV0=hello.exe\n", out)
                self.assertIn("\nargv[0]=" + to_windows(self.exe) + "\n", out)

    def test_a_greeting_dll_planted_beside_the_exe_or_in_the_current_directory_never_runs(self):
        # A DLL of the helper's name that has no make_greeting: loaded, hello would say so.
        cwd = self.new_dir("downloads-cwd")
        for planted in (self.work / "greeting.dll", cwd / "greeting.dll"):
            shutil.copyfile(harness.fixture("helper.dll"), planted)
        result, out = self.run_example([], cwd=cwd)
        self.assertEqual((0, b""), (result.exit_code, result.stderr), str(result))
        self.assertTrue(out.startswith("Hello, packaged world, from greeting.dll!\n"), out)


class Lua(ExampleTestCase):
    example = "lua"
    main = "app.dll"
    # As scripts/demo packs it: with the example's icon and version information.
    pack_options = ["--icon", harness.WIN_BUILD / "examples" / "lua" / "lua.ico",
                    "--file-version", "5.4.0", "--product", "Lua example",
                    "--description", "Lua 5.4, packed into one executable"]

    def test_shows_its_icon_and_version_information(self):
        result = self.launch(harness.tool("resource-info.exe"), [to_windows(self.exe)])
        self.assertEqual(0, result.exit_code, str(result))
        info = json.loads(result.stdout)
        self.assertEqual("5.4.0.0", info["file_version"])
        self.assertEqual("Lua 5.4, packed into one executable", info["strings"]["FileDescription"])
        self.assertEqual("Lua example", info["strings"]["ProductName"])
        self.assertEqual("lua.exe", info["strings"]["OriginalFilename"])
        for size in ("16", "32", "48", "256"):
            # The big disc's dark blue at the centre of every size.
            self.assertEqual({"size": [int(size)] * 2, "centre": "000080"}, info["load"][size])

    def test_script_runs_with_its_modules_and_ends_through_os_exit(self):
        args = ["packed and unpacked", "gr\u00fc\u00dfe \u00fcber L\u00fcbeck", "--exit", "3"]
        result, out = self.run_example(args)
        self.assertEqual((3, b""), (result.exit_code, result.stderr), str(result))
        lines = out.splitlines()
        self.assertEqual([
            "Hello from Lua 5.4, packed into one executable.",
            "arguments: 4",
            "  [1] packed and unpacked",
            "  [2] gr\u00fc\u00dfe \u00fcber L\u00fcbeck",
            "  [3] --exit",
            "  [4] 3",
        ], lines[:6])
        self.assertUnpackDirectory(lines[6].removeprefix("unpack directory:   "))
        # The statistics come from lib/stats.lua and lib/text/init.lua over data/poem.txt,
        # the wrapping from lib/text/wrap.lua, which counts characters: the last line is 17
        # characters but 21 UTF-8 bytes wide.
        self.assertEqual([
            "launcher directory: " + to_windows(self.work),
            "data/poem.txt: 6 lines, 59 words, 36 different; word length: mean 3.6, median 4",
            "most frequent words:",
            "  the     6 ######",
            "  and     4 ####",
            "  one     4 ####",
            "  file    3 ###",
            "  run     3 ###",
            "your words, wrapped at 20 columns:",
            "  | packed and unpacked",
            "  | gr\u00fc\u00dfe \u00fcber L\u00fcbeck",
            "exit code 3, through os.exit",
        ], lines[7:])

    def test_exit_codes_of_the_ways_a_script_ends(self):
        cases = [
            ([], 0),                       # returns normally
            (["--exit", "0"], 0),
            (["--exit", "42"], 42),
            (["--exit", "300"], 300),      # all of os.exit's value, not its low byte
            (["--exit", "-1"], 0xFFFFFFFF),
            (["--error"], 1),              # an error in the script
            (["--exit", "soon"], 1),       # an error while reading the arguments
        ]
        for args, code in cases:
            with self.subTest(args=args):
                result, _ = self.run_example(args)
                self.assertEqual(code, result.exit_code, str(result))
                self.assertEqual(code == 1, result.stderr != b"", str(result))

    def test_error_prints_the_message_and_a_traceback_on_stderr(self):
        result, out = self.run_example(["--error"])
        self.assertEqual(1, result.exit_code, str(result))
        self.assertIn("Hello from Lua 5.4", out)
        err = text(result.stderr)
        self.assertRegex(err, r"\Alua: .+\\onefile_[^\\]+\\main\.lua:\d+: asked to fail "
                              r"with --error\nstack traceback:\n")
        self.assertIn("in main chunk\n", err)

    def test_modules_come_from_the_application_not_the_current_directory(self):
        # A stats.lua where the user happens to be, and LUA_PATH pointing there, must not
        # stand in for the packed lib/stats.lua.
        shadow = self.new_dir("cwd")
        (shadow / "stats.lua").write_text('error("the stats.lua of the current directory")\n')
        lua_path = to_windows(shadow) + "\\?.lua"
        result, out = self.run_example([], cwd=shadow,
                                       env={"LUA_PATH": lua_path, "LUA_PATH_5_4": lua_path})
        self.assertEqual((0, b""), (result.exit_code, result.stderr), str(result))
        self.assertIn("\nmost frequent words:\n", out)

    def test_missing_script_is_an_error_of_the_interpreter(self):
        app = self.new_dir("app-without-main")
        shutil.copytree(app_dir("lua"), app, dirs_exist_ok=True)
        (app / "main.lua").unlink()
        exe = harness.pack(app, "app.dll", self.work / "no-main.exe")
        result = self.launch(exe, [])
        self.assertEqual((1, b""), (result.exit_code, result.stdout), str(result))
        self.assertRegex(text(result.stderr), r"\Alua: cannot open .+\\main\.lua\b")
        self.assertEqual([], self.left_in_temp())
