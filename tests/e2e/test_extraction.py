"""Extraction under Wine: the unpack directory's name and place, every file byte for byte,
and how an unwritable TEMP and over-long names end.

The launcher removes the unpack directory when the child ends, so the test that looks at it
stops probe.dll in the middle of its run (it echoes "ready", then sleeps) and reads the
directory from the Linux side while the child still runs.
"""

import hashlib
import json
import random
import re

import harness
from harness import fixture, to_windows

UNPACK_NAME = re.compile(r"onefile_(\d+)_(\d{6})_([A-Za-z0-9_-]{11})")


def digest(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


class Extraction(harness.WineTestCase):
    def unpacked_while_running(self, exe):
        """Runs exe until probe.dll says "ready"; returns the running program and its unpack
        directory."""
        running = self.start(exe, ["list-dir", "echo", "ready", "sleep", "60000"],
                             print_pid=True, cwd=self.work)
        running.wait_for(rb"ready\n")
        unpacked = [path for path in self.temp.iterdir() if UNPACK_NAME.fullmatch(path.name)]
        self.assertEqual(1, len(unpacked), harness.tree(self.temp))
        return running, unpacked[0]

    def test_every_file_arrives_byte_for_byte_in_a_fresh_directory_below_temp(self):
        rng = random.Random(27)
        files = {
            "probe.dll": fixture("probe.dll").read_bytes(),
            "empty.txt": b"",
            "chunk/exactly one.bin": rng.randbytes(32768),
            "chunk/one more.bin": rng.randbytes(32769),
            "big/several megabytes.bin": rng.randbytes(5 * 1024 * 1024 + 3),
            "a/b/c/d/deep.txt": b"four levels down\n",
            "a/b/sibling.txt": b"beside c\n",
            "donn\u00e9es/\u00e9t\u00e9 \u65e5\u672c.txt": "non-ASCII \u00e9\u65e5".encode(),
            "with space/file name.txt": b"blanks\n",
        }
        app = harness.make_app(self.work / "app", files)
        exe = harness.pack(app, "probe.dll", self.work / "packed.exe")

        running, unpack = self.unpacked_while_running(exe)
        # TEMP\onefile_<the parent's pid>_<6 digits>_<11 characters>, made for this run.
        self.assertEqual(str(running.pid), UNPACK_NAME.fullmatch(unpack.name).group(1))
        self.assertEqual(sorted(files), [p for p in harness.tree(unpack) if not p.endswith("/")])
        for name, content in files.items():
            with self.subTest(name=name):
                on_disk = unpack.joinpath(*name.split("/")).read_bytes()
                self.assertEqual((len(content), digest(content)), (len(on_disk), digest(on_disk)))

        # What the program itself sees below its own directory: the same names, in UTF-16.
        seen = json.loads(running.wait_for(rb'\{"cmd": "list-dir".*\n').group(0))
        self.assertEqual(to_windows(unpack), seen["root"])
        self.assertEqual(sorted([name.replace("/", "\\"), len(content)]
                                for name, content in files.items()),
                         sorted(seen["files"]))

    def test_a_temp_that_cannot_hold_directories_is_the_open_failure_of_the_first_entry(self):
        not_a_directory = self.work / "plain file"
        not_a_directory.write_bytes(b"")
        app = harness.make_app(self.work / "app", {"probe.dll": fixture("probe.dll")})
        exe = harness.pack(app, "probe.dll", self.work / "packed.exe")

        result = self.launch(exe, ["echo", "must not run"], temp=not_a_directory, print_pid=True)
        self.assertEqual((2, b""), (result.exit_code, result.stdout), str(result))
        line = re.fullmatch(rb"Error, failed to open '(.*)' for writing\.\n"
                            rb"\[Error 3\] [^\n]* The unpack directory is chosen by TMP, which is "
                            rb"'(.*)'\.\n", result.stderr)
        self.assertIsNotNone(line, str(result))
        self.assertEqual(to_windows(not_a_directory), line.group(2).decode())
        entry_path = line.group(1).decode()
        prefix = to_windows(not_a_directory) + "\\"
        self.assertTrue(entry_path.startswith(prefix), entry_path)
        directory, _, name = entry_path[len(prefix):].partition("\\")
        self.assertEqual("probe.dll", name)
        self.assertEqual(str(result.pid), UNPACK_NAME.fullmatch(directory).group(1))

    def test_entry_names_up_to_1023_units_are_written_and_longer_ones_end_decoding(self):
        # Components of 199 units or fewer, since Linux takes no longer file names.
        def long_name(units: int) -> str:
            return ("n" * 199 + "\\") * (units // 200) + "n" * (units % 200)

        # These paths pass MAX_PATH. Wine's SHFileOperationW, asked to delete such a tree,
        # deletes the contents of the current directory instead, so the program runs in a
        # directory of its own and is stopped before the launcher's cleanup could run.
        cwd = self.new_dir("cwd")
        probe = fixture("probe.dll").read_bytes()
        for units in (1023, 1024):
            with self.subTest(units=units):
                temp = self.new_dir(f"temp-{units}")
                stream = harness.archive_stream([("probe.dll", probe),
                                                 (long_name(units), b"at the limit"),
                                                 ("after", b"1")])
                exe = harness.write_test_exe(self.work / f"long-{units}.exe", archive=stream)
                if units == 1023:
                    running = self.start(exe, ["echo", "ready", "sleep", "60000"], temp=temp,
                                         cwd=cwd)
                    running.wait_for(rb"ready\n")
                    (unpack,) = harness.run_directories(temp)
                    on_disk = unpack.joinpath(*long_name(units).split("\\"))
                    self.assertEqual(b"at the limit", on_disk.read_bytes())
                    self.assertEqual(b"1", (unpack / "after").read_bytes())
                    running.kill()
                else:
                    result = self.launch(exe, ["exit", "7"], temp=temp, cwd=cwd)
                    self.assertEnding(result, 2, harness.MESSAGE_DECODE)
                    # A payload that cannot be read is of no use: the first entry, written
                    # before the name, goes again with the directory and its mark.
                    self.assertEqual([], self.left_in_temp(temp))
