"""Faults of the system under Wine: a temp directory that fills up or cannot be written, a
file held open (with share-delete) during the cleanup, a program DLL that crashes, and a
parent killed hard while its child runs or while it still extracts.

The full and the read-only temp directories are small tmpfs mounts, made here as root.
"""

import os
import re
import signal
import subprocess
import time
from pathlib import Path

import harness
from harness import fixture, note, to_windows

UNPACK_NAME = re.compile(r"onefile_(\d+)_(\d{6})_([A-Za-z0-9_-]{11})")
ERROR_DISK_FULL = 112
STATUS_ACCESS_VIOLATION = 0xC0000005


class FaultTestCase(harness.WineTestCase):
    def pack(self, extra: dict | None = None) -> Path:
        app = harness.make_app(self.new_dir("app"), {
            "probe.dll": fixture("probe.dll"), "data/x.txt": b"xyz", **(extra or {})})
        return harness.pack(app, "probe.dll", self.work / "tool.exe")

    def mount_tmpfs(self, name: str, options: str) -> Path:
        """A tmpfs of this test's own; skips, saying why, where the system allows none."""
        # One left mounted by an interrupted run first.
        subprocess.run(["umount", "-l", str(self.dir / name)], capture_output=True)
        point = self.new_dir(name)
        done = subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", str(point)],
                              capture_output=True, text=True)
        if done.returncode != 0:
            self.skipTest(f"cannot mount a tmpfs here: {done.stderr.strip()}")
        self.addCleanup(subprocess.run, ["umount", "-l", str(point)], capture_output=True)
        return point

    def unpack_directories(self, temp: Path) -> list[Path]:
        return [p for p in temp.iterdir() if UNPACK_NAME.fullmatch(p.name)]

    def wait_for_path(self, path: Path, timeout: float = 30.0) -> None:
        deadline = time.monotonic() + timeout
        while not path.exists():
            if time.monotonic() > deadline:
                raise harness.HarnessError(f"{path} did not appear")
            time.sleep(0.02)


class FullDisk(FaultTestCase):
    def test_a_write_that_finds_the_disk_full_ends_with_the_unpack_message_and_its_code(self):
        # 1 MiB: the program DLL (about 600 KB) fits, the next entry of 2 MiB does not.
        temp = self.mount_tmpfs("small", "size=1m")
        exe = self.pack({"data/y.bin": os.urandom(2 << 20)})

        result = self.launch(exe, ["echo", "must not run"], temp=temp)
        self.assertEqual((2, b""), (result.exit_code, result.stdout), str(result))
        self.assertRegex(result.stderr, rb"\AError, couldn't unpack file to target path\. "
                                        rb"\(\[Error %d\] [^\n]*\)\n" % ERROR_DISK_FULL
                                        + rb"The unpack directory is chosen by TMP, which is '"
                                        + re.escape(to_windows(temp).encode()) + rb"'\.\n\Z")
        # A fatal ending leaves what was written: the whole DLL and the part of the file
        # that the disk took.
        [unpack] = self.unpack_directories(temp)
        self.assertEqual(fixture("probe.dll").stat().st_size, (unpack / "probe.dll").stat().st_size)
        self.assertLess((unpack / "data" / "y.bin").stat().st_size, 2 << 20)


class ReadOnlyTemp(FaultTestCase):
    def test_a_temp_that_cannot_be_written_is_the_open_failure_of_the_first_entry(self):
        temp = self.mount_tmpfs("read-only", "size=64k,ro")
        exe = self.pack()

        # TEMP alone, as a user sets it: GetTempPathW takes TMP first when it is set.
        result = self.launch(exe, ["echo", "must not run"], temp=temp, env={"TMP": None},
                             print_pid=True)
        self.assertEqual((2, b""), (result.exit_code, result.stdout), str(result))
        # The reason is the unpack directory's own failure, and names the variable.
        line = re.fullmatch(rb"Error, failed to open '(.*)' for writing\.\n\[Error 5\] [^\n]* "
                            rb"The unpack directory is chosen by TEMP, which is '(.*)'\.\n",
                            result.stderr)
        self.assertIsNotNone(line, str(result))
        self.assertEqual(to_windows(temp), line.group(2).decode())
        entry_path = (re.escape(to_windows(temp)) + rf"\\onefile_{result.pid}_\d{{6}}_"
                      r"[A-Za-z0-9_-]{11}\\probe\.dll")
        self.assertRegex(line.group(1).decode(), rf"\A{entry_path}\Z")
        self.assertEqual([], harness.tree(temp))


class HeldWithShareDelete(FaultTestCase):
    def test_a_file_held_with_share_delete_leaves_the_directory_without_a_word(self):
        exe = self.pack()
        # Six seconds for the holder to start and open the file, even on a busy machine.
        running = self.start(exe, ["echo", "ready", "sleep", "6000", "exit", "9"])
        running.wait_for(rb"ready\n")
        [unpack] = self.unpack_directories(self.temp)
        # Share-delete lets the file be deleted, but it stays until its last handle closes,
        # so the directory above it cannot go (error 145) for as long as the holder lives.
        holder = harness.hold_file(unpack / "data" / "x.txt", 60, share_delete=True)
        self.addCleanup(holder.kill)

        result = running.wait()
        self.assertEnding(result, 9, b"ready\n")
        self.assertTrue(unpack.is_dir(), harness.tree(self.temp))
        holder.kill()


class CrashingProgram(FaultTestCase):
    def test_an_access_violation_in_the_program_dll_is_passed_on_and_the_directory_removed(self):
        exe = self.pack()
        result = self.launch(exe, ["echo", "before", "crash", "echo", "never"])
        self.assertEqual((STATUS_ACCESS_VIOLATION, b"before\n"),
                         (result.exit_code, result.stdout), str(result))
        # Wine reports the fault in a line of its own; the launcher says nothing.
        self.assertNotIn(b"Error, ", result.stderr)
        self.assertEqual([], self.left_in_temp())


class ParentKilledHard(FaultTestCase):
    def linux_processes_of(self, running: harness.Running, exe: Path) -> list[tuple[int, int]]:
        """(start time, pid) of the Linux processes of this run that execute exe. Wine shows
        a process's Windows command line as its Linux one, and reparents it to init: the
        parent's begins with the path it was started by, the child's with the file name."""
        found = []
        for entry in Path("/proc").iterdir():
            if not entry.name.isdigit():
                continue
            try:
                if os.getsid(int(entry.name)) != running._popen.pid:
                    continue
                command = (entry / "cmdline").read_bytes().decode(errors="replace")
                start_time = int((entry / "stat").read_text().rsplit(")", 1)[1].split()[19])
            except (OSError, ValueError, IndexError):
                continue
            if command.split("\0")[0] in (to_windows(exe), exe.name):
                found.append((start_time, int(entry.name)))
        return sorted(found)

    def test_a_parent_killed_hard_takes_its_child_along_and_leaves_the_directory(self):
        exe = self.pack()
        # Five seconds to find the parent and kill it while the child still sleeps.
        running = self.start(exe, ["echo", "ready", "sleep", "5000", "marker", "done.txt"])
        running.wait_for(rb"ready\n")
        [unpack] = self.unpack_directories(self.temp)
        # The parent is the one that started first.
        processes = self.linux_processes_of(running, exe)
        self.assertEqual(2, len(processes), processes)
        parent, child = processes[0][1], processes[1][1]

        os.kill(parent, signal.SIGKILL)
        # The child's job closes with the parent, and the child with it; the directory
        # stays for the sweep of a later start.
        killed = time.monotonic()
        while os.path.exists(f"/proc/{child}") and time.monotonic() - killed < 30:
            time.sleep(0.01)
        note(f"a parent killed hard: its child was gone {time.monotonic() - killed:.3f} s later")
        self.assertFalse(os.path.exists(f"/proc/{child}"), "the child outlived its parent")
        result = running.wait()
        self.assertFalse((unpack / "done.txt").exists())
        self.assertEqual(["data/x.txt", "probe.dll"],
                         sorted(p for p in harness.tree(unpack) if not p.endswith("/")))

    def test_a_parent_killed_while_it_extracts_leaves_a_partial_directory_and_no_child(self):
        # 1500 files of 4 KiB take Wine a few seconds to write, one at a time.
        many = {f"many/f{i:04}.bin": bytes([i % 251]) * 4096 for i in range(1500)}
        exe = self.pack(many)
        running = self.start(exe, ["echo", "must not run"])
        deadline = time.monotonic() + 30
        while not self.unpack_directories(self.temp):
            self.assertLess(time.monotonic(), deadline, "no unpack directory appeared")
            time.sleep(0.005)
        [(_, parent)] = self.linux_processes_of(running, exe)

        os.kill(parent, signal.SIGKILL)
        result = running.wait()
        [unpack] = self.unpack_directories(self.temp)
        written = [p for p in harness.tree(unpack) if p.startswith("many/f")]
        note(f"a parent killed while extracting: {len(written)} of 1500 files were written")
        self.assertEqual(b"", result.stdout, "no child ran the program")
        self.assertLess(len(written), 1500)
