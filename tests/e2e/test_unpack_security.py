"""What a run writes and loads, under Wine, when someone plants things in its unpack directory
while it runs, holds its DLL open, or starts its child with an environment of their choosing.

The parts Wine cannot show (a DACL, the owner a new file gets from an elevated token, sharing
on directories, a link removed as a link) are tested against the fake in
tests/unit/payload/extraction_security_test.cpp, tests/unit/launcher/unpack_check_test.cpp,
tests/unit/launcher/main_flow_test.cpp and tests/unit/launcher/remove_tree_test.cpp.
"""

import os
import re
import time

import harness
from harness import fixture

UNPACK_NAME = re.compile(r"onefile_(\d+)_(\d{6})_([A-Za-z0-9_-]{11})")
# Enough files before the one the test aims at for it to plant a link in time.
PADDING = 1500


class UnpackSecurityCase(harness.WineTestCase):
    def outside_tree(self):
        outside = self.new_dir("outside")
        (outside / "letter.txt").write_bytes(b"keep")
        return outside

    def assertOutsideIntact(self, outside) -> None:
        self.assertEqual(["letter.txt"], harness.tree(outside))
        self.assertEqual(b"keep", (outside / "letter.txt").read_bytes())

    def wait_for_unpack_directory(self, timeout: float = 30.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for path in self.temp.iterdir():
                if UNPACK_NAME.fullmatch(path.name):
                    return path
            time.sleep(0.002)
        raise harness.HarnessError("no unpack directory appeared")


class PlantedDuringExtraction(UnpackSecurityCase):
    def test_a_link_planted_below_the_unpack_directory_is_refused_not_written_through(self):
        cases = [
            ("a directory link where the archive's lib goes", "lib\\letter.txt", "lib", True),
            ("a file link where an entry goes", "letter.txt", "letter.txt", False),
        ]
        for what, target_entry, planted, is_directory in cases:
            with self.subTest(what):
                self.temp = self.new_dir(f"temp-{planted}")
                outside = self.outside_tree()
                entries = [("probe.dll", fixture("probe.dll").read_bytes())]
                entries += [(f"a\\f{i:04}.bin", b"x" * 512) for i in range(PADDING)]
                entries.append((target_entry, b"written through the link"))
                exe = harness.write_test_exe(self.work / f"plant-{planted}.exe",
                                             archive=harness.archive_stream(entries))
                running = self.start(exe, ["exit", "0"])
                unpack = self.wait_for_unpack_directory()
                link_target = outside if is_directory else outside / "letter.txt"
                os.symlink(link_target, unpack / planted)
                result = running.wait()

                self.assertEqual((2, b""), (result.exit_code, result.stdout), str(result))
                self.assertRegex(result.stderr, rb"\AError, failed to open '[^\n]*\\"
                                 + re.escape(target_entry.encode())
                                 + rb"' for writing\.\n\[Error (183|80)\] [^\n]* The unpack "
                                 rb"directory is chosen by TMP, which is '[^\n]*'\.\n\Z")
                self.assertOutsideIntact(outside)


class OwnerUnderWine(UnpackSecurityCase):
    def test_the_unpack_directory_and_the_dll_belong_to_the_user_who_ran_it(self):
        app = harness.make_app(self.work / "app", {"probe.dll": fixture("probe.dll")})
        exe = harness.pack(app, "probe.dll", self.work / "tool.exe")
        result = self.launch(exe, ["security"])
        self.assertEqual(0, result.exit_code, str(result))
        record = result.record("security")
        self.assertTrue(record["user"].startswith("S-1-5-"), record)
        self.assertEqual(record["user"], record["directory_owner"], record)
        self.assertEqual(record["user"], record["dll_owner"], record)
        self.assertEqual([], self.left_in_temp())


class ChildEnvironment(UnpackSecurityCase):
    def test_a_child_pointed_at_a_directory_it_did_not_make_loads_nothing_from_it(self):
        # Another run of the same executable is alive; the attacker starts a child with its
        # id and values of their own, and a TEMP holding a directory of the name those give,
        # made by them: with the program DLL replaced, or as a link to the real one.
        app = harness.make_app(self.work / "app", {"probe.dll": fixture("probe.dll")})
        exe = harness.pack(app, "probe.dll", self.work / "tool.exe")
        running = self.start(exe, ["echo", "ready", "sleep", "60000"], print_pid=True,
                             temp=self.new_dir("temp-running"))
        running.wait_for(rb"ready\n")
        real = next(p for p in (self.dir / "temp-running").iterdir()
                    if UNPACK_NAME.fullmatch(p.name))
        pid = running.pid
        for what in ("a directory link to the running one", "a directory with a DLL link",
                     "a world-writable directory"):
            with self.subTest(what):
                temp = self.new_dir("temp-" + what.replace(" ", "-"))
                planted = temp / f"onefile_{pid}_123456_AAAAAAAAAAA"
                if what == "a directory link to the running one":
                    os.symlink(real, planted)
                elif what == "a directory with a DLL link":
                    planted.mkdir()
                    os.symlink(real / "probe.dll", planted / "probe.dll")
                else:
                    planted.mkdir()
                    (planted / "probe.dll").write_bytes(fixture("probe.dll").read_bytes())
                    os.chmod(planted, 0o777)
                result = self.launch(exe, ["echo", "must not run"], temp=temp,
                                     env={"VORLEX_ONEFILE_PARENT": str(pid),
                                          "VORLEX_ONEFILE_TIME_US": "123456",
                                          "VORLEX_ONEFILE_RANDOM": "AAAAAAAAAAA"})
                self.assertEqual((2, b""), (result.exit_code, result.stdout), str(result))
                self.assertRegex(result.stderr, rb"\AError, load DLL\. \(\[Error 5\] [^\n]*\)\n\Z")
        running.kill()


class HeldElsewhere(UnpackSecurityCase):
    def test_a_child_loads_no_dll_that_someone_else_holds_open_for_writing_or_deleting(self):
        # The child holds the DLL with read access, sharing only reading, from its check to
        # the load. Wine applies share modes between opens with data access of a regular
        # file as Windows does, so an open for writing or deleting (as a rename needs) made
        # first makes the check's open fail; without one, the loader's own open (reading,
        # sharing read and delete) gets past the check's handle. The directory is made by
        # hand: under Wine a 755 directory of the user's passes the check (Wine shows a DACL
        # made up from the mode), on Windows it would be refused for its inherited entries.
        # That such an open fails once the check holds the DLL is the same rule the other
        # way round, tested against the fake.
        app = harness.make_app(self.work / "app", {"probe.dll": fixture("probe.dll")})
        exe = harness.pack(app, "probe.dll", self.work / "tool.exe")
        running = self.start(exe, ["echo", "ready", "sleep", "60000"], print_pid=True,
                             temp=self.new_dir("temp-running"))
        running.wait_for(rb"ready\n")
        pid = running.pid
        cases = [
            ("held by nobody", None),
            ("held for writing", {"write": True}),
            # The loader's open shares deleting: only the check's handle refuses this one.
            ("held for deleting", {"delete": True}),
        ]
        for what, hold in cases:
            with self.subTest(what):
                temp = self.new_dir("temp-" + what.replace(" ", "-"))
                planted = temp / f"onefile_{pid}_123456_AAAAAAAAAAA"
                planted.mkdir()
                os.chmod(planted, 0o755)
                (planted / "probe.dll").write_bytes(fixture("probe.dll").read_bytes())
                holder = harness.hold_file(planted / "probe.dll", 60, **hold) if hold else None
                try:
                    result = self.launch(exe, ["echo", "ran"], temp=temp,
                                         env={"VORLEX_ONEFILE_PARENT": str(pid),
                                              "VORLEX_ONEFILE_TIME_US": "123456",
                                              "VORLEX_ONEFILE_RANDOM": "AAAAAAAAAAA"})
                finally:
                    if holder is not None:
                        holder.kill()
                if hold is None:
                    self.assertEqual((0, b"ran\n"),
                                     (result.exit_code, result.stdout.replace(b"\r\n", b"\n")),
                                     str(result))
                else:
                    self.assertEqual((2, b""), (result.exit_code, result.stdout), str(result))
                    self.assertRegex(result.stderr,
                                     rb"\AError, load DLL\. \(\[Error 32\] [^\n]*\)\n\Z")
        running.kill()
