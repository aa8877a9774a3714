"""The test bed itself under Wine: launch.exe, ctrl-event.exe, move-file.exe, canary.exe and the
program DLL fixtures.

Every other end-to-end test trusts these to pass arguments, environment and exit codes
through unchanged, so they are checked against the real system first.
"""

import json
import os
import shutil
import time
from pathlib import Path

import harness
from harness import fixture, to_windows, tool

# Arguments the C runtime's parser treats specially: blanks, quotes, backslash runs before a
# quote or at the end, empty arguments, non-ASCII beyond the BMP.
TRICKY_ARGUMENTS = [
    "plain", "with blank", "", "\"", "\"\"", "a\"b", "a\\\"b c", "tail\\", "tail blank\\",
    "tail blank\\\\", "\\\\server\\share\\", "C:\\dir with blank\\file.txt", "tab\there",
    "line\nfeed", "\v", " ", "%PATH%", "^&|<>", "'single'", "\u00fcml\u00e4ut", "\u65e5\u672c",
    "\U0001F600",
]


class LaunchTool(harness.WineTestCase):
    def echo(self, args=(), program=None, **options) -> dict:
        result = self.launch(program or tool("echo-args.exe"), args, **options)
        self.assertEnding(result, 0, result.stdout)
        return json.loads(result.stdout)

    def test_arguments_reach_the_program_unchanged(self):
        seen = self.echo(TRICKY_ARGUMENTS)
        self.assertEqual(TRICKY_ARGUMENTS, seen["argv"][1:])
        self.assertEqual(to_windows(tool("echo-args.exe")), seen["argv"][0])

    def test_relative_program_is_found_in_cwd_and_keeps_the_name_as_typed(self):
        app = self.work / "dir with blank"
        app.mkdir()
        shutil.copyfile(tool("echo-args.exe"), app / "my app.exe")
        for typed in ("my app.exe", "my app"):
            with self.subTest(typed=typed):
                seen = self.echo(["x"], program=typed, cwd=app)
                self.assertEqual([typed, "x"], seen["argv"])
                self.assertEqual(to_windows(app), seen["cwd"])

    def test_raw_command_line_is_passed_verbatim(self):
        raw = 'name-as-typed   "a b"c  d\\"e'
        seen = self.echo(raw_command_line=raw, program=tool("echo-args.exe"))
        self.assertEqual(raw, seen["command_line"])
        self.assertEqual(["name-as-typed", "a bc", 'd"e'], seen["argv"])

    def test_temp_and_environment_changes_reach_the_program(self):
        seen = self.echo(env={"ONEFILE_TEST_SET": "a=b c", "ONEFILE_TEST_EMPTY": "",
                              "USERPROFILE": None})
        self.assertEqual(to_windows(self.temp) + "\\", seen["temp"])
        self.assertEqual(to_windows(self.temp), seen["env"]["TMP"])
        self.assertEqual("a=b c", seen["env"]["ONEFILE_TEST_SET"])
        self.assertEqual("", seen["env"]["ONEFILE_TEST_EMPTY"])
        self.assertNotIn("USERPROFILE", seen["env"])
        self.assertFalse([name for name in seen["env"] if name.startswith("VORLEX_")])

    def test_all_32_bits_of_the_exit_code_arrive(self):
        for code in (0, 7, 256, 0xC0000005, 0x80000000, 0xFFFFFFFF):
            with self.subTest(code=hex(code)):
                self.assertEnding(self.launch(tool("exit-code.exe"), [hex(code)]), code)


class Harness(harness.WineTestCase):
    def test_paths_convert_both_ways(self):
        spaced = self.work / "a b" / "c.txt"
        self.assertEqual("Z:" + str(spaced).replace("/", "\\"), to_windows(spaced))
        for windows in (to_windows(spaced), "\\\\?\\" + to_windows(spaced)):
            with self.subTest(windows=windows):
                self.assertEqual(spaced, harness.from_windows(windows))
        # A drive of the prefix: what Wine's C: holds on the Linux side.
        seen = json.loads(harness.launch(tool("echo-args.exe")).stdout)
        self.assertTrue(harness.from_windows(seen["temp"]).is_dir(), seen["temp"])

    def test_a_run_past_its_time_bound_fails_and_is_killed_whole(self):
        # launch.exe -> hold-file.exe: the test bed must not leave the grandchild behind.
        held = self.work / "held-by-a-hung-run.txt"
        held.write_bytes(b"")
        with self.assertRaisesRegex(harness.HarnessError, "timed out"):
            self.launch(tool("hold-file.exe"), [to_windows(held), "1000"], timeout=3)
        # SIGKILL takes effect a moment after killpg returns.
        deadline = time.monotonic() + 10
        while processes_naming(held.name) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual([], processes_naming(held.name))


def processes_naming(text: str) -> list[str]:
    """The Linux processes whose command line contains text."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if text.encode() in Path("/proc", pid, "cmdline").read_bytes():
                found.append(pid)
        except OSError:
            pass
    return found


class CtrlEventTool(harness.WineTestCase):
    def test_event_reaches_a_process_without_console_and_child_is_found(self):
        # launch.exe -> launch.exe -> hold-file.exe: the inner launch is the started program.
        held = self.work / "held.txt"
        held.write_bytes(b"")
        with self.start(tool("launch.exe"), ["--", to_windows(tool("hold-file.exe")),
                                             to_windows(held), "1000"],
                        print_pid=True) as running:
            running.wait_for(rb"holding\n")
            children = harness.children_of(running.pid)
            self.assertEqual(["hold-file.exe"], [name for _, name in children])
            # No handler: the default handling ends the process (Wine: with exit code 0).
            harness.ctrl_event(children[0][0], 0)
            result = running.wait()
        self.assertEqual(0, result.exit_code, str(result))


class MoveFileAndCanaryTools(harness.WineTestCase):
    def test_a_rename_is_refused_only_while_another_open_does_not_share_deleting(self):
        # What the executable's hold relies on: Wine checks sharing between Windows opens.
        for share_delete, expected in ((False, (1, b"error 32\n")), (True, (0, b"moved\n"))):
            with self.subTest(share_delete=share_delete):
                held = self.work / f"held-{share_delete}.txt"
                away = self.work / f"away-{share_delete}.txt"
                held.write_bytes(b"x")
                with harness.hold_file(held, 30, share_delete=share_delete):
                    result = self.launch(tool("move-file.exe"),
                                         [to_windows(held), to_windows(away)])
                self.assertEqual(expected, (result.exit_code,
                                            result.stdout.replace(b"\r\n", b"\n")))
                self.assertEqual(share_delete, away.exists())

    def test_move_after_waits_for_the_pattern_and_the_canary_marks_its_run(self):
        target = self.work / "program.exe"
        shutil.copyfile(tool("canary.exe"), self.work / "canary.exe")
        mover = self.start(tool("move-file.exe"), ["--after", to_windows(self.work) + "\\go*",
                                                  to_windows(self.work / "canary.exe"),
                                                  to_windows(target)])
        (self.work / "go-now").write_bytes(b"")
        self.assertEqual(0, mover.wait().exit_code)
        result = self.launch(target, ["an argument"])
        self.assertEqual(99, result.exit_code, str(result))
        self.assertIn(b"an argument", (self.work / "program.exe.ran").read_bytes())


class ProgramDllFixtures(harness.WineTestCase):
    """The fixtures run through run-dll.exe, which calls run_code as the launcher's child
    does, so that a launcher test failing on one of them blames the launcher."""

    def setUp(self):
        super().setUp()
        self.app = harness.make_app(self.work / "app", {
            name: fixture(name) for name in ("probe.dll", "helper.dll", "uses-helper.dll",
                                             "no-entry.dll", "decorated.dll",
                                             "needs-missing.dll")})

    def run_dll(self, dll: str, args=()) -> harness.Result:
        return self.launch(tool("run-dll.exe"), [to_windows(self.app / dll), *args])

    def test_each_fixture_loads_or_fails_as_it_is_meant_to(self):
        # run-dll's codes: 126 the DLL does not load, 127 no run_code export.
        for dll, code in (("probe.dll", 0), ("uses-helper.dll", 0), ("no-entry.dll", 127),
                          ("decorated.dll", 127), ("needs-missing.dll", 126)):
            with self.subTest(dll=dll):
                self.assertEqual(code, self.run_dll(dll).exit_code)
        self.assertEqual({"cmd": "uses-helper", "value": 4711},
                         self.run_dll("uses-helper.dll").record("uses-helper"))

    def test_probe_commands_chain_and_report(self):
        (self.app / "sub").mkdir()
        (self.app / "sub" / "data.bin").write_bytes(b"12345")
        marker = self.work / "marker.txt"
        result = self.run_dll("probe.dll", [
            "print-args", "list-dir", "load-helper", "marker", to_windows(marker),
            "echo", "out \u00e9", "echo-err", "err", "print-args", "exit", "0xC0000135",
            "never-reached"])
        self.assertEnding(result, 0xC0000135, result.stdout, b"err\n")
        self.assertEqual(["print-args", "list-dir", "load-helper", "print-args"],
                         [r["cmd"] for r in result.records()])
        self.assertIn("out \u00e9\n".encode(), result.stdout)

        args = result.records("print-args")[0]
        self.assertEqual(["print-args", "list-dir"], args["argv"][1:3])
        self.assertEqual(to_windows(tool("run-dll.exe")), args["argv"][0])
        self.assertEqual(to_windows(self.app / "probe.dll"), args["dll_path"])
        self.assertEqual(to_windows(self.temp) + "\\", args["temp"])
        self.assertEqual({"VORLEX_ONEFILE_PARENT": None, "VORLEX_ONEFILE_START": None,
                          "VORLEX_ONEFILE_TIME_US": None, "VORLEX_ONEFILE_RANDOM": None,
                          "VORLEX_ONEFILE_DIRECTORY": None, "VORLEX_ORIGINAL_ARGV0": None},
                         args["env"])

        listing = result.record("list-dir")
        self.assertIn(["sub\\data.bin", 5], listing["files"])
        self.assertIn("sub", listing["dirs"])
        helper = result.record("load-helper")
        self.assertEqual((True, 4711), (helper["loaded"], helper["value"]))
        self.assertEqual(to_windows(self.app / "helper.dll"), helper["path"])
        self.assertTrue(marker.read_text().strip().isdigit())

    def test_probe_exit_codes_and_crash(self):
        for args, code in ((["exit", "7"], 7), (["exit", "-1"], 0xFFFFFFFF),
                           (["exit", "4294967295"], 0xFFFFFFFF), (["crash"], 0xC0000005),
                           ([], 0), (["no-such-command"], 64)):
            with self.subTest(args=args):
                self.assertEqual(code, self.run_dll("probe.dll", args).exit_code)

    def test_probe_sees_arguments_unchanged(self):
        result = self.run_dll("probe.dll", ["print-args", *TRICKY_ARGUMENTS])
        self.assertEqual(["print-args", *TRICKY_ARGUMENTS],
                         result.record("print-args")["argv"][1:])
