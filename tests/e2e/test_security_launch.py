"""The launcher's start against someone who controls what lies around the executable and what
reaches it: DLLs planted beside the executable or in the current directory, argument texts
that two parsers read differently, the unpack directory's name, protocol variables of his
choosing, and a command line at the system's limit. One class per attack."""

import json
import os
import re
import shutil
import time
from pathlib import Path

import harness
from harness import fixture, to_windows

UNPACK_NAME = r"onefile_(\d+)_(\d{6})_([A-Za-z0-9_-]{11})"


class SecurityTestCase(harness.WineTestCase):
    def setUp(self) -> None:
        super().setUp()
        # plugin.dll is shipped and loaded by the program at run time, as plugins and
        # extensions are; helper.dll is shipped too and has a planted namesake below.
        self.app = harness.make_app(self.work / "app", {
            "probe.dll": fixture("probe.dll"),
            "helper.dll": fixture("helper.dll"),
            "plugin.dll": fixture("helper.dll"),
        })
        self.downloads = self.work / "Downloads"
        self.downloads.mkdir()
        self.exe = harness.pack(self.app, "probe.dll", self.downloads / "tool.exe")

    def launch_clean(self, program, args, **options) -> harness.Result:
        result = self.launch(program, args, **options)
        self.assertEqual([], self.left_in_temp(), "the unpack directory outlived the run")
        return result


class PlantedDll(SecurityTestCase):
    def test_a_plain_load_finds_the_apps_dlls_and_never_a_planted_one(self):
        cwd = self.new_dir("cwd")
        # Real DLLs, so that a wrong load succeeds and shows where it came from.
        for planted in (self.downloads / "helper.dll", self.downloads / "beside-exe.dll",
                        cwd / "helper.dll", cwd / "plugin.dll", cwd / "in-cwd.dll"):
            shutil.copyfile(fixture("no-entry.dll"), planted)
        names = ["plugin.dll", "helper.dll", "beside-exe.dll", "in-cwd.dll"]
        args = ["print-args"] + [word for name in names for word in ("load", name)]
        for what, run in (("the child", args), ("a re-entry", ["spawn-self", *args])):
            with self.subTest(what):
                result = self.launch_clean(self.exe, run, cwd=cwd)
                self.assertEqual(0, result.exit_code, str(result))
                unpack = result.record("print-args")["dll_path"].rsplit("\\", 1)[0]
                loads = {r["name"]: r for r in result.records("load")}
                for shipped in ("plugin.dll", "helper.dll"):
                    self.assertEqual((True, unpack + "\\" + shipped),
                                     (loads[shipped]["loaded"], loads[shipped].get("path")),
                                     loads[shipped])
                for planted in ("beside-exe.dll", "in-cwd.dll"):
                    self.assertEqual((False, 126), (loads[planted]["loaded"],
                                                    loads[planted].get("error")), loads[planted])


class ArgumentsBetweenTwoParsers(SecurityTestCase):
    # Argument texts as a user or a script writes them on the command line; the quote runs
    # and backslashes before quotes are where the shell's splitter and the C runtime differ.
    CASES = [
        '"x"" exit 7 """',        # x" exit 7 " quoted by doubling
        '"a""b c"',
        '"', '""', '"""', '""""',
        'a"b', 'a""b', 'a"""b c', 'a""""b',
        '"a"b"', '"a""b""c d"',
        '\\"', '\\\\"', '\\\\\\"', '\\\\\\\\"',
        'a\\\\\\"b c"', '"a\\\\" b', '"a\\\\\\" exit 7"',
        '"" ""', '"" x ""', 'x "" ""',
        '"\t" "\\\\\\\\" \\\\x',
    ]

    def test_the_program_sees_exactly_the_arguments_the_runtime_read(self):
        prefix = "print-args exit 0"
        # The C runtime's own reading of each line, and the packed program's, all at once.
        oracle, packed = [], []
        for case in self.CASES:
            line = f"{prefix} {case}"
            oracle.append(self.start(None, raw_command_line=f"echo-args.exe {line}",
                                     cwd=harness.tool("echo-args.exe").parent))
            packed.append(self.start(None, raw_command_line=f"tool.exe {line}",
                                     cwd=self.downloads))
        for case, reading, running in zip(self.CASES, oracle, packed):
            with self.subTest(case):
                read = reading.wait()
                self.assertEqual(0, read.exit_code, str(read))
                expected = json.loads(read.stdout)["argv"][1:]
                result = running.wait()
                self.assertEqual(0, result.exit_code, str(result))
                self.assertEqual(expected, result.record("print-args")["argv"][1:])
        self.assertEqual([], self.left_in_temp())


class GuessedUnpackDirectory(SecurityTestCase):
    def test_every_start_draws_its_random_part_afresh(self):
        runs = [self.start(self.exe, ["print-args"]) for _ in range(8)]
        drawn = []
        for running in runs:
            result = running.wait()
            self.assertEqual(0, result.exit_code, str(result))
            match = re.search(UNPACK_NAME, result.record("print-args")["dll_path"])
            self.assertIsNotNone(match)
            drawn.append(match.group(3))
        self.assertEqual(len(drawn), len(set(drawn)), drawn)


class ForgedParentVariable(SecurityTestCase):
    def test_another_spelling_of_a_live_parents_id_is_no_parent(self):
        # A live run of the same executable, whose values a second start copies.
        running = self.start(self.exe, ["print-args", "echo", "ready", "sleep", "60000"],
                             temp=self.new_dir("temp-other"))
        running.wait_for(rb"ready")
        env = json.loads(running.wait_for(rb"\{\"cmd\": \"print-args\"[^\n]*").group(0))["env"]
        parent = env["VORLEX_ONEFILE_PARENT"]
        for spelling in ("0" + parent, "00" + parent, "+" + parent, " " + parent, parent + " "):
            with self.subTest(spelling=spelling):
                result = self.launch_clean(self.exe, ["print-args"], print_pid=True, env={
                    "VORLEX_ONEFILE_PARENT": spelling,
                    "VORLEX_ONEFILE_TIME_US": env["VORLEX_ONEFILE_TIME_US"],
                    "VORLEX_ONEFILE_RANDOM": env["VORLEX_ONEFILE_RANDOM"]})
                # A parent of its own: it unpacked afresh and its child names it.
                self.assertEnding(result, 0, result.stdout)
                seen = result.record("print-args")
                self.assertEqual(str(result.pid), seen["env"]["VORLEX_ONEFILE_PARENT"])
                match = re.search(UNPACK_NAME, seen["dll_path"])
                self.assertEqual(str(result.pid), match.group(1))


def quoted(argument: str) -> str:
    """An argument as the C runtime reads it back: in quotes when it holds a blank, a tab or a
    quote, with backslashes doubled before a quote and every quote escaped."""
    if argument and not any(c in argument for c in " \t\n\v\""):
        return argument
    out, backslashes = ['"'], 0
    for c in argument:
        if c == "\\":
            backslashes += 1
            continue
        out.append("\\" * (2 * backslashes + 1 if c == '"' else backslashes) + c)
        backslashes = 0
    out.append("\\" * (2 * backslashes) + '"')
    return "".join(out)


class CommandLineAtTheLimit(SecurityTestCase):
    def test_a_line_a_plain_program_takes_reaches_the_program_from_a_deep_directory(self):
        # Typed in its own deep directory: the child's line names the file alone, so it is
        # the user's line, whatever the directory's length (it once carried the full path,
        # and such a start was refused). Typed by a shorter name ("my tool" for my tool.exe),
        # the child's line is longer by the difference and may pass the system's limit, which
        # is then still refused. (Wine cuts a longer line to 32,766 units before the launcher
        # sees it.)
        # Levels down to a little below MAX_PATH, which Wine's search for a program typed by
        # its name does not pass.
        deep = self.work / "Program Files"
        level = 0
        while len(to_windows(deep / f"level {level} of the install" / "my tool.exe")) < 250:
            deep, level = deep / f"level {level} of the install", level + 1
        deep.mkdir(parents=True)
        exe = deep / "my tool.exe"
        shutil.copyfile(self.exe, exe)
        full_path = to_windows(exe)
        self.assertGreater(len(full_path), 200)
        words = ["print-args", "exit", "0", 'say "hi"', "C:\\dir with blank\\", "", "a\\\\b",
                 "\u00e9t\u00e9 \u65e5\u672c"]
        arguments = " ".join(quoted(word) for word in words) + " "
        for what, typed, length, fits in (
                ("typed by its file name, at the limit", '"my tool.exe"', 32766, True),
                ("typed without .exe, its child's line at the limit", '"my tool"', 32762, True),
                ("typed without .exe, its child's line one unit past", '"my tool"', 32763, False)):
            with self.subTest(what):
                filler = "x" * (length - len(typed) - 1 - len(arguments))
                line = f"{typed} {arguments}{filler}"
                self.assertEqual(length, len(line))
                result = self.launch(None, raw_command_line=line, cwd=deep)
                self.assertEqual([], self.left_in_temp(), "nothing is left")
                if not fits:
                    self.assertEnding(result, 2, stderr=b"Error, the command line is too "
                                      b"long to start the program.\n")
                    continue
                self.assertEqual(0, result.exit_code, str(result)[:400])
                seen = result.record("print-args")
                # argv[0] is the full path, as before; every argument came through.
                self.assertEqual([full_path, *words, filler], seen["argv"])
                self.assertEqual(full_path, seen["exe"])
                self.assertEqual(f'"my tool.exe" {arguments}{filler}', seen["command_line"])
                harness.note(f"{what}: {len(seen['command_line'])} units from "
                             f"{len(full_path)} deep ran")


class SwappedExecutable(SecurityTestCase):
    """Someone who may rename and create files in the executable's folder (a shared tools or
    Downloads folder) waits until the user's start has begun to unpack, renames tool.exe away
    and puts a program of his own in its place. The rename comes from Linux, which no open
    handle of a Windows program can refuse, so what is seen here is the launcher's check of
    the file's identity right before it starts the child."""

    FILES = 16
    FILE_SIZE = 2 << 20  # incompressible: the extraction takes a while
    ATTEMPTS = 5

    def wait_for_unpack_directory(self, temp: Path) -> Path:
        deadline = time.monotonic() + harness.DEFAULT_TIMEOUT
        while time.monotonic() < deadline:
            for entry in temp.iterdir():
                if re.fullmatch(UNPACK_NAME, entry.name):
                    return entry
            time.sleep(0.001)
        self.fail("no unpack directory appeared")

    def entries_to_write(self, unpack: Path) -> int:
        """How many data entries are yet to be written in full: while any is, the parent has
        not come to start the child."""
        data = unpack / "data"
        written = list(data.iterdir()) if data.is_dir() else []
        return self.FILES - sum(f.stat().st_size == self.FILE_SIZE for f in written)

    def pack_large(self) -> Path:
        files = {"probe.dll": fixture("probe.dll")}
        files.update({f"data/{i:02}.bin": os.urandom(self.FILE_SIZE) for i in range(self.FILES)})
        return harness.pack(harness.make_app(self.work / "large", files), "probe.dll",
                            self.work / "large.exe", ["--level", "1"])

    def test_a_program_put_in_the_executables_place_never_runs_as_the_child(self):
        packed = self.pack_large()
        for attempt in range(self.ATTEMPTS):
            folder, temp = self.new_dir(f"folder{attempt}"), self.new_dir(f"temp{attempt}")
            exe = folder / "tool.exe"
            shutil.copyfile(packed, exe)
            running = self.start(exe, ["print-args"], temp=temp)
            unpack = self.wait_for_unpack_directory(temp)
            os.rename(exe, folder / "tool-real.exe")
            shutil.copyfile(harness.tool("canary.exe"), exe)
            left = self.entries_to_write(unpack)
            result = running.wait()
            if left > 0:
                harness.note(f"swapped with {left} of {self.FILES} entries still to write")
                break
            harness.note(f"attempt {attempt + 1}: the unpacking was over before the swap")
        else:
            self.fail(f"the unpacking was over before the swap in all {self.ATTEMPTS} attempts")
        self.assertFalse((folder / "tool.exe.ran").exists(),
                         "the program put in the executable's place ran as the child")
        self.assertEnding(result, 2, stderr=b"Error, the executable was replaced before the "
                          b"program could start.\n")
        self.assertEqual([], self.left_in_temp(temp), "the unpack directory is removed")

    def test_a_windows_program_cannot_rename_it_while_it_unpacks_but_can_once_the_child_runs(self):
        packed = self.pack_large()
        move = harness.tool("move-file.exe")
        for attempt in range(self.ATTEMPTS):
            folder, temp = self.new_dir(f"folder{attempt}"), self.new_dir(f"temp{attempt}")
            exe = folder / "tool.exe"
            shutil.copyfile(packed, exe)
            # Waiting already, it renames the moment the unpack directory appears.
            mover = self.start(move, ["--after", to_windows(temp) + "\\onefile_*",
                                      to_windows(exe), to_windows(folder / "away.exe")],
                               temp=temp)
            # Under load Wine may take longer to start the mover than the launcher takes to
            # unpack: the launcher starts once the mover is looking.
            mover.wait_for(rb"waiting")
            running = self.start(exe, ["print-args", "echo", "running", "sleep", "1000"],
                                 temp=temp)
            # Counted the moment the mover reports, not once its process has ended: under
            # load Wine's teardown of it outlasts the rest of the unpacking.
            mover.wait_for(rb"(error \d+|moved)\r?\n")
            left = self.entries_to_write(self.wait_for_unpack_directory(temp))
            refused = mover.wait()
            if left > 0:
                harness.note(f"renamed with {left} of {self.FILES} entries still to write")
                break
            running.wait()
            harness.note(f"attempt {attempt + 1}: the unpacking was over before the rename")
        else:
            self.fail(f"the unpacking was over before the rename in all {self.ATTEMPTS} attempts")
        self.assertEqual((1, b"waiting\nerror 32\n"), (refused.exit_code,
                                               refused.stdout.replace(b"\r\n", b"\n")))
        # Once the child has been created the executable is let go: a program that updates
        # itself may move its running executable aside, as Windows allows.
        running.wait_for(rb"running")
        moved = self.launch(move, [to_windows(exe), to_windows(folder / "old.exe")], temp=temp)
        self.assertEqual((0, b"moved\n"),
                         (moved.exit_code, moved.stdout.replace(b"\r\n", b"\n")))
        result = running.wait()
        self.assertEqual(0, result.exit_code, str(result))
        self.assertEqual([], self.left_in_temp(temp))
