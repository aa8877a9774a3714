"""The cleanup's own removal walk under Wine, by the three ways a path past MAX_PATH reaches
it (long entry names, a program that builds deep paths at run time, a long temp directory)
and by a link planted in the unpack directory while the program runs.

Every run starts in a directory of its own holding a canary file: the user's current
directory must never lose anything, whatever the tree below TEMP holds.
"""

import os

import harness
from harness import fixture

CANARY = b"the user's own file"


def long_name(units: int) -> str:
    """A relative name of exactly `units` units, in components of 100 units (Linux takes no
    file name longer than 255 bytes)."""
    parts = []
    left = units
    while left > 101:
        parts.append("n" * 100)
        left -= 101
    parts.append("n" * left)
    return "\\".join(parts)


class WalkTestCase(harness.WineTestCase):
    def setUp(self) -> None:
        super().setUp()
        self.cwd = self.new_dir("cwd")
        (self.cwd / "canary.txt").write_bytes(CANARY)
        (self.cwd / "keep").mkdir()
        (self.cwd / "keep" / "inner.txt").write_bytes(CANARY)

    def assertCanaryIntact(self) -> None:
        self.assertEqual(["canary.txt", "keep/", "keep/inner.txt"], harness.tree(self.cwd))
        self.assertEqual(CANARY, (self.cwd / "canary.txt").read_bytes())

    def probe_app(self, extra: dict | None = None):
        return harness.make_app(self.new_dir("app"), {"probe.dll": fixture("probe.dll"),
                                                     **(extra or {})})


class LongPaths(WalkTestCase):
    def test_entry_names_that_make_paths_of_350_to_520_units_are_removed(self):
        for units in (350, 520):
            with self.subTest(units=units):
                temp = self.new_dir(f"temp-{units}")
                stream = harness.archive_stream([
                    ("probe.dll", fixture("probe.dll").read_bytes()),
                    (long_name(units), b"deep"),
                    ("lib\\" + long_name(units - 4), b"deeper"),
                ])
                exe = harness.write_test_exe(self.work / f"long-{units}.exe", archive=stream)
                result = self.launch(exe, ["list-dir", "exit", "7"], temp=temp, cwd=self.cwd)
                self.assertEqual(7, result.exit_code, str(result))
                self.assertEqual(b"", result.stderr)
                files = dict(map(tuple, result.record("list-dir")["files"]))
                self.assertEqual(4, files[long_name(units)], files)
                self.assertEqual([], self.left_in_temp(temp))
                self.assertCanaryIntact()

    def test_paths_a_program_creates_at_run_time_far_beyond_max_path_are_removed(self):
        # Wine keeps a path within Linux's 4096 bytes, the prefix's own part included, so
        # 3900 units is about the deepest a program can go here; the unit tests take the walk
        # past 4096.
        exe = harness.pack(self.probe_app({"data/x.txt": b"x"}), "probe.dll",
                           self.work / "deep.exe")
        for units in (400, 3900):
            with self.subTest(units=units):
                temp = self.new_dir(f"temp-{units}")
                result = self.launch(exe, ["make-deep", str(units), "exit", "3"], temp=temp,
                                     cwd=self.cwd)
                self.assertEqual(3, result.exit_code, str(result))
                self.assertGreaterEqual(result.record("make-deep")["length"], units)
                self.assertEqual([], self.left_in_temp(temp))
                self.assertCanaryIntact()

    def test_a_temp_directory_of_215_to_225_units_with_ordinary_names(self):
        exe = harness.pack(self.probe_app({"lib/module.lua": b"return 1",
                                           "lib/sub/data.txt": b"x"}),
                           "probe.dll", self.work / "tool.exe")
        for units in (215, 225):
            with self.subTest(units=units):
                base = self.new_dir(f"long-temp-{units}")
                room = units - len(harness.to_windows(base)) - 1
                self.assertGreater(room, 20)
                # Ordinary folder names of 30 units, the last one taking up the rest.
                names = []
                while room > 0:
                    take = room if room <= 60 else 30
                    names.append(("Temporary Files " * 4)[:take].strip().ljust(take, "x"))
                    room -= take + 1
                temp = base.joinpath(*names)
                temp.mkdir(parents=True)
                self.assertIn(len(harness.to_windows(temp)), range(units - 1, units + 1))
                result = self.launch(exe, ["list-dir", "exit", "5"], temp=temp, cwd=self.cwd)
                self.assertEqual(5, result.exit_code, str(result))
                listing = result.record("list-dir")
                longest = max(len(name) for name, _ in listing["files"])
                self.assertGreater(len(listing["root"]) + 1 + longest, 259)
                self.assertEqual([], self.left_in_temp(temp))
                self.assertCanaryIntact()


class PlantedLink(WalkTestCase):
    def test_a_link_planted_while_the_program_runs_is_never_followed(self):
        outside = self.new_dir("outside")
        (outside / "sub").mkdir()
        (outside / "letter.txt").write_bytes(b"keep")
        (outside / "sub" / "notes.txt").write_bytes(b"keep")
        exe = harness.pack(self.probe_app({"data/x.txt": b"x"}), "probe.dll",
                           self.work / "tool.exe")
        running = self.start(exe, ["echo", "ready", "sleep", "1500", "exit", "4"], cwd=self.cwd)
        running.wait_for(rb"ready\n")
        (unpack,) = harness.run_directories(self.temp)
        os.symlink(outside, unpack / "lib")
        os.symlink(outside / "letter.txt", unpack / "data" / "letter.txt")

        result = running.wait()

        self.assertEqual(4, result.exit_code, str(result))
        self.assertEqual(["letter.txt", "sub/", "sub/notes.txt"], harness.tree(outside))
        self.assertEqual(b"keep", (outside / "letter.txt").read_bytes())
        # Wine deletes a link's target whichever way a link is asked to go, so the walk
        # leaves both links, and the directories that hold them, where they are.
        left = harness.tree(self.temp)
        harness.note(f"left below TEMP: {left}")
        self.assertNotIn(f"{unpack.name}/probe.dll", left)
        self.assertCanaryIntact()
