"""The launcher's two roles under Wine: what the program DLL receives, the exit codes that
pass through, the protocol variables, the second start from inside the application, role
detection, the program DLL's load errors and the manifest in the executable.

Most runs use probe.dll, whose arguments are commands (see tests/fixtures/probe.cpp); an
"exit N" ends the chain, so the arguments after it arrive untouched and only get reported.
"""

import re
import shutil
import subprocess
import xml.etree.ElementTree as ElementTree

import harness
from harness import fixture, to_windows

UNPACK_NAME = r"onefile_(\d+)_(\d{6})_([A-Za-z0-9_-]{11})"
LOAD_DLL_126 = re.compile(rb"Error, load DLL\. \(\[Error 126\] [^\n]*\)\n")
# A DLL of the other machine: Windows' loader stops at the file it finds and fails with 193
# (bad image format); Wine's passes over it, finds no other, and says 126.
LOAD_DLL_OTHER_MACHINE = re.compile(rb"Error, load DLL\. \(\[Error (193|126)\] [^\n]*\)\n")
# The child looks at the unpack directory before it asks the loader: a directory that is not
# there is the path's own error, file or path not found.
LOAD_DLL_NO_DIRECTORY = re.compile(rb"Error, load DLL\. \(\[Error [23]\] [^\n]*\)\n")


class LauncherTestCase(harness.WineTestCase):
    def setUp(self) -> None:
        super().setUp()
        # A directory with a blank, so that the child's first argument needs quotes too.
        app = harness.make_app(self.work / "app", {
            "probe.dll": fixture("probe.dll"),
            "helper.dll": fixture("helper.dll"),
            "data/x.txt": b"xyz",
        })
        (self.work / "bin dir").mkdir()
        self.exe = harness.pack(app, "probe.dll", self.work / "bin dir" / "run tool.exe")

    def launch_clean(self, program, args, **options) -> harness.Result:
        """A run that must leave nothing in TEMP."""
        result = self.launch(program, args, **options)
        self.assertEqual([], self.left_in_temp(), "the unpack directory outlived the run")
        return result


class Run(LauncherTestCase):
    def test_arguments_arrive_exactly_behind_the_full_module_path(self):
        passed = ["with blank", 'quote"inside', '"', "trail\\", "three trailing\\\\\\",
                  "two\\\\\"quote", "", "tab\there", "C:\\plain\\path\\", "\u00fcml\u00e4ut",
                  "\u65e5\u672c \U0001F600", "", "last"]
        args = ["print-args", "exit", "0", *passed]
        result = self.launch_clean(self.exe, args)
        self.assertEnding(result, 0, result.stdout)
        seen = result.record("print-args")
        self.assertEqual([to_windows(self.exe), *args], seen["argv"])
        self.assertEqual(to_windows(self.exe), seen["exe"])

    def test_the_exit_code_of_run_code_becomes_the_launchers(self):
        for code in (0, 7, 255, 256, 0x7FFFFFFF, 0xC0000005, 0xFFFFFFFF):
            with self.subTest(code=hex(code)):
                result = self.launch_clean(self.exe, ["exit", hex(code)])
                self.assertEnding(result, code)

    def test_program_sees_its_dll_path_and_the_protocol_variables(self):
        # The executable's directory, not the current one; argv0 as the user typed it.
        elsewhere = self.work / "elsewhere"
        elsewhere.mkdir()
        cases = [
            ("absolute path", self.exe, elsewhere, to_windows(self.exe)),
            ("relative name in its directory", "run tool.exe", self.exe.parent, "run tool.exe"),
            ("relative path from above", "bin dir\\run tool.exe", self.work,
             "bin dir\\run tool.exe"),
        ]
        for what, program, cwd, argv0 in cases:
            with self.subTest(what):
                result = self.launch_clean(program, ["print-args"], cwd=cwd, print_pid=True)
                self.assertEnding(result, 0, result.stdout)
                seen = result.record("print-args")
                env = seen["env"]
                self.assertEqual(to_windows(self.exe.parent), env["VORLEX_ONEFILE_DIRECTORY"])
                self.assertEqual(argv0, env["VORLEX_ORIGINAL_ARGV0"])
                self.assertEqual(to_windows(self.exe), seen["argv"][0])
                self.assertEqual(to_windows(cwd), seen["cwd"])
                # The child knows its parent by the variable; the directory is the
                # parent's id and the two values it drew.
                self.assertEqual(str(result.pid), env["VORLEX_ONEFILE_PARENT"])
                self.assertNotEqual(result.pid, seen["pid"])
                self.assertIsNone(env["VORLEX_ONEFILE_START"])
                directory = (re.escape(to_windows(self.temp)) + r"\\" + UNPACK_NAME
                             + r"\\probe\.dll")
                match = re.fullmatch(directory, seen["dll_path"])
                self.assertIsNotNone(match, seen["dll_path"])
                self.assertEqual((str(result.pid), env["VORLEX_ONEFILE_TIME_US"],
                                  env["VORLEX_ONEFILE_RANDOM"]), match.groups())

    def test_dlls_come_from_the_unpack_directory_and_never_from_beside_the_exe_or_cwd(self):
        # Decoys a loader must not take: loading one of them fails (not a valid image).
        beside_exe, in_cwd = self.exe.parent / "helper.dll", self.work / "helper.dll"
        for decoy in (beside_exe, in_cwd):
            decoy.write_bytes(b"not a DLL")
        app = harness.make_app(self.work / "dependent", {
            "uses-helper.dll": fixture("uses-helper.dll"),
            "helper.dll": fixture("helper.dll"),
        })
        dependent = harness.pack(app, "uses-helper.dll", self.exe.parent / "dependent.exe")
        result = self.launch_clean(dependent, [], cwd=self.work)
        self.assertEnding(result, 0, b'{"cmd": "uses-helper", "value": 4711}\n')

        # A DLL the application loads by name at run time: found in the added directory.
        # (The probe asks for the default directories, which begin with the executable's
        # own: that decoy goes, the one in the current directory stays.)
        beside_exe.unlink()
        result = self.launch_clean(self.exe, ["load-helper", "print-args"], cwd=self.work)
        self.assertEnding(result, 0, result.stdout)
        loaded = result.record("load-helper")
        dll_path = result.record("print-args")["dll_path"]
        self.assertEqual(dll_path.rsplit("\\", 1)[0] + "\\helper.dll", loaded["path"])
        self.assertEqual(4711, loaded["value"])


class ReEntry(LauncherTestCase):
    def test_the_application_starting_its_executable_again_gets_the_child_role(self):
        # The child starts the same executable; that process must run run_code itself,
        # from the parent's unpack directory, without a child of its own.
        result = self.launch_clean(self.exe, ["spawn-self", "print-args", "exit", "9"],
                                   print_pid=True)
        self.assertEnding(result, 9, result.stdout)
        spawned = result.record("spawn-self")
        inner = result.record("print-args")
        self.assertEqual(9, spawned["exit_code"])
        self.assertEqual(spawned["pid"], inner["pid"])
        self.assertEqual(str(result.pid), inner["env"]["VORLEX_ONEFILE_PARENT"])
        self.assertRegex(inner["dll_path"], re.escape(to_windows(self.temp)) + r"\\"
                         + UNPACK_NAME + r"\\probe\.dll\Z")


class RoleDetection(LauncherTestCase):
    def run_as_parent(self, parent_value: str, **env) -> None:
        """The launcher takes the parent role despite the variable: it unpacks, and its child
        sees the launcher's own id."""
        result = self.launch_clean(self.exe, ["print-args"], print_pid=True,
                                   env={"VORLEX_ONEFILE_PARENT": parent_value, **env})
        self.assertEnding(result, 0, result.stdout)
        self.assertEqual(str(result.pid), result.record("print-args")["env"]["VORLEX_ONEFILE_PARENT"])

    def test_a_variable_that_names_no_live_process_of_this_executable_means_parent(self):
        values = [("empty", ""), ("letters", "abc"), ("digits then letters", "12abc"),
                  ("beyond a 32-bit long", "2147483648"), ("far beyond", "99999999999"),
                  ("no such process", "2147483644")]
        for what, value in values:
            with self.subTest(what):
                self.run_as_parent(value)

        # The same bytes in another file are another executable.
        copy = self.work / "copy.exe"
        copy.write_bytes(self.exe.read_bytes())
        other = self.start(copy, ["echo", "ready", "sleep", "60000"], print_pid=True,
                           temp=self.new_dir("temp-other"))
        other.wait_for(rb"ready\n")
        with self.subTest("a live process of another executable"):
            self.run_as_parent(str(other.pid))

    def test_a_live_process_of_this_executable_means_child_even_if_not_the_parent(self):
        running = self.start(self.exe, ["echo", "ready", "sleep", "60000"], print_pid=True,
                             temp=self.new_dir("temp-other"))
        running.wait_for(rb"ready\n")
        # Without the other run's two values the child derives a directory that does not
        # exist, and fails to load the program DLL from it.
        result = self.launch(self.exe, ["echo", "must not run"],
                             env={"VORLEX_ONEFILE_PARENT": str(running.pid),
                                  "VORLEX_ONEFILE_TIME_US": None, "VORLEX_ONEFILE_RANDOM": None})
        self.assertEqual((2, b""), (result.exit_code, result.stdout), str(result))
        self.assertRegex(result.stderr, LOAD_DLL_NO_DIRECTORY)
        self.assertEqual([], self.left_in_temp(), "the child unpacks nothing")


class ProgramDllErrors(harness.WineTestCase):
    def test_a_child_that_cannot_use_the_program_dll_ends_with_2_and_the_parent_cleans_up(self):
        # Written with the test tool: the packing tool refuses DLLs without run_code.
        missing = (b"missing-dependency.dll, needed by needs-missing.dll, is in neither the "
                   b"application nor System32.\n")
        cases = [
            ("no run_code export", ["no-entry.dll"], b"Error, DLL entry point not found.\n", None),
            ("only a decorated run_code", ["decorated.dll"],
             b"Error, DLL entry point not found.\n", None),
            ("a dependency that is missing", ["needs-missing.dll"], b"", LOAD_DLL_126),
        ]
        for what, files, stdout, stderr in cases:
            with self.subTest(what):
                app = harness.make_app(self.new_dir(f"app-{files[0]}"),
                                       {name: fixture(name) for name in files})
                exe = harness.write_test_exe(self.work / f"{files[0]}.exe", first=(files[0], app))
                result = self.launch(exe, [])
                self.assertEqual((2, stdout), (result.exit_code, result.stdout), str(result))
                if stderr is None:
                    self.assertEqual(b"", result.stderr)
                else:
                    # The line, then the reason that names the DLL.
                    self.assertRegex(result.stderr, stderr)
                    self.assertTrue(result.stderr.endswith(b")\n" + missing), result.stderr)
                    self.assertEqual(2, result.stderr.count(b"\n"))
                self.assertEqual([], self.left_in_temp())

    def test_the_packer_names_a_dependency_that_is_not_shipped_which_fails_only_at_run_time(self):
        app = harness.make_app(self.work / "app", {"needs-missing.dll": fixture("needs-missing.dll")})
        exe = self.work / "needs-missing.exe"
        packed = subprocess.run([str(harness.host_tool("onefile-pack")), "-q", "--main",
                                 "needs-missing.dll", "-o", str(exe), str(app)],
                                capture_output=True, text=True, timeout=harness.DEFAULT_TIMEOUT)
        self.assertEqual((0, f"onefile-pack: warning: {app}/needs-missing.dll: imports "
                             "missing-dependency.dll, which is neither in APP_DIR nor part of "
                             "Windows; loading will fail with error 126 unless it is packed too\n"),
                         (packed.returncode, packed.stderr))
        result = self.launch(exe, [])
        self.assertEqual(2, result.exit_code, str(result))
        self.assertRegex(result.stderr, LOAD_DLL_126)

        shutil.copyfile(fixture("not-shipped/missing-dependency.dll"),
                        app / "missing-dependency.dll")
        packed = subprocess.run([str(harness.host_tool("onefile-pack")), "-q", "--main",
                                 "needs-missing.dll", "-o", str(exe), str(app)],
                                capture_output=True, text=True, timeout=harness.DEFAULT_TIMEOUT)
        self.assertEqual((0, ""), (packed.returncode, packed.stderr))
        self.assertEqual(0, self.launch(exe, []).exit_code)

    def test_the_packer_names_a_dll_of_the_other_machine_which_then_fails_to_load(self):
        other = next(a for a in harness.ARCHITECTURES.values() if a is not harness.ARCH)
        app = harness.make_app(self.work / "app",
                               {"uses-helper.dll": fixture("uses-helper.dll"),
                                "helper.dll": harness.other_fixture("helper.dll")})
        exe = self.work / "uses-helper.exe"
        packed = subprocess.run([str(harness.host_tool("onefile-pack")), "-q", "--main",
                                 "uses-helper.dll", "-o", str(exe), str(app)],
                                capture_output=True, text=True, timeout=harness.DEFAULT_TIMEOUT)
        self.assertEqual((0, f"onefile-pack: warning: {app}/helper.dll: an {other.name} DLL in "
                             f"an {harness.ARCH.name} application; Windows will refuse to load "
                             "it (error 193)\n"),
                         (packed.returncode, packed.stderr))
        result = self.launch(exe, [])
        self.assertEqual((2, b""), (result.exit_code, result.stdout), str(result))
        self.assertRegex(result.stderr, LOAD_DLL_OTHER_MACHINE)
        # Whichever code the loader gives, the reason names the DLL and both machines.
        self.assertTrue(result.stderr.endswith(
            f")\nhelper.dll, needed by uses-helper.dll, is built for {other.name}, not for "
            f"{harness.ARCH.name}.\n".encode()), result.stderr)
        self.assertEqual([], self.left_in_temp())


class Manifest(harness.WineTestCase):
    ASM_V1 = "urn:schemas-microsoft-com:asm.v1"
    ASM_V3 = "urn:schemas-microsoft-com:asm.v3"
    COMPATIBILITY = "urn:schemas-microsoft-com:compatibility.v1"
    SETTINGS_2016 = "http://schemas.microsoft.com/SMI/2016/WindowsSettings"
    SUPPORTED_OS = {
        "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",  # 7
        "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",  # 8
        "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",  # 8.1
        "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",  # 10
    }

    def manifest_of(self, exe) -> ElementTree.Element:
        done = subprocess.run(["wrestool", "-x", "--raw", "-t", "24", "-n", "1", str(exe)],
                              capture_output=True, timeout=60)
        self.assertEqual(0, done.returncode, done.stderr)
        self.assertTrue(done.stdout, "no manifest resource 1")
        return ElementTree.fromstring(done.stdout)

    def test_the_manifest_resource_reads_back_element_by_element(self):
        app = harness.make_app(self.work / "app", {"probe.dll": fixture("probe.dll")})
        packed = harness.pack(app, "probe.dll", self.work / "packed.exe")
        for what, exe in (("stub", harness.stub()), ("packed", packed)):
            with self.subTest(what):
                root = self.manifest_of(exe)
                self.assertEqual(f"{{{self.ASM_V1}}}assembly", root.tag)
                self.assertEqual("1.0", root.get("manifestVersion"))

                ids = {e.get("Id") for e in root.iter(f"{{{self.COMPATIBILITY}}}supportedOS")}
                self.assertEqual(self.SUPPORTED_OS, ids)

                (long_path,) = root.iter(f"{{{self.SETTINGS_2016}}}longPathAware")
                self.assertEqual("true", long_path.text.strip())

                (level,) = root.iter(f"{{{self.ASM_V3}}}requestedExecutionLevel")
                self.assertEqual({"level": "asInvoker", "uiAccess": "false"}, dict(level.attrib))

                (identity,) = root.iter(f"{{{self.ASM_V1}}}assemblyIdentity")
                self.assertEqual({"type": "win32", "name": "Microsoft.Windows.Common-Controls",
                                  "version": "6.0.0.0", "processorArchitecture": "*",
                                  "publicKeyToken": "6595b64144ccf1df", "language": "*"},
                                 dict(identity.attrib))
                dependency = root.find(f"{{{self.ASM_V1}}}dependency/"
                                       f"{{{self.ASM_V1}}}dependentAssembly/"
                                       f"{{{self.ASM_V1}}}assemblyIdentity")
                self.assertIs(identity, dependency)
