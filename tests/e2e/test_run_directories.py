"""Run directories under Wine: the child ends with a parent killed hard, a program that
restarts itself, and where the builder's --unpack-dir places a run.

The programs run probe.dll, whose commands are their arguments (tests/fixtures/probe.cpp).
"""

import json
import os
import random
import re
import threading
import time
from pathlib import Path

import harness
from harness import fixture, from_windows, note, to_windows, tool

UNPACK_NAME = re.compile(r"onefile_(\d+)_(\d{6})_([A-Za-z0-9_-]{11})")


class RunTestCase(harness.WineTestCase):
    def pack_probe(self, name: str = "tool.exe", **options) -> Path:
        app = harness.make_app(self.new_dir("app-" + name), {
            "probe.dll": fixture("probe.dll"), "data/x.txt": b"xyz"})
        return harness.pack(app, "probe.dll", self.work / name, **options)

    def launcher_child(self, parent: int, exe: Path) -> int:
        children = [pid for pid, name in harness.children_of(parent)
                    if name.lower() == exe.name.lower()]
        self.assertEqual(1, len(children), harness.children_of(parent))
        return children[0]

    def sweep_with_one_run(self, exe: Path, temp: Path) -> None:
        """Ages what is left in temp past the sweep's minute and runs exe once there, so that
        its sweep removes what no live run holds."""
        then = time.time() - 120
        for entry in temp.iterdir():
            os.utime(entry, (then, then))
        result = harness.launch(exe, ["sleep", "1500"], temp=temp)
        self.assertEqual(0, result.exit_code, str(result))

    def wait_until_gone(self, pid: int, bound: float = 30.0) -> float:
        """Seconds until the process has ended; fails after the bound."""
        started = time.monotonic()
        while harness.alive(pid):
            self.assertLess(time.monotonic() - started, bound, f"process {pid} still runs")
            time.sleep(0.05)
        return time.monotonic() - started


class ChildInAJob(RunTestCase):
    def test_a_parent_killed_hard_ends_its_child_but_not_what_the_program_started(self):
        exe = self.pack_probe()
        held = self.work / "held.txt"
        held.write_bytes(b"x")
        running = self.start(exe, ["spawn-detached", to_windows(tool("hold-file.exe")),
                                   to_windows(held), "60", "--", "echo", "ready",
                                   "sleep", "30000"], print_pid=True)
        running.wait_for(rb"ready\n")
        spawned = json.loads(running.wait_for(rb'\{"cmd": "spawn-detached"[^\n]*\}').group(0))
        child = self.launcher_child(running.pid, exe)

        harness.terminate(running.pid)
        seconds = self.wait_until_gone(child)
        note(f"the child of a parent ended hard was gone {seconds:.2f} s later (polled)")
        # A process the program started breaks away from the job and lives on.
        self.assertTrue(harness.alive(spawned["pid"]), "the program's own process was ended")

    def test_a_launcher_that_cannot_have_a_job_runs_as_before_and_its_child_outlives_it(self):
        exe = self.pack_probe(stub_exe=harness.test_hooks_stub())
        no_job = {"VORLEX_ONEFILE_TEST_NO_JOB": "1"}
        result = self.launch(exe, ["echo", "ran", "exit", "7"], env=no_job)
        self.assertEnding(result, 7, b"ran\n")
        self.assertEqual([], self.left_in_temp())

        running = self.start(exe, ["echo", "ready", "sleep", "30000"], print_pid=True,
                             env=no_job)
        running.wait_for(rb"ready\n")
        child = self.launcher_child(running.pid, exe)
        harness.terminate(running.pid)
        time.sleep(1)
        self.assertTrue(harness.alive(child), "without a job the child goes on alone")


class Restart(RunTestCase):
    def test_a_detached_restart_runs_the_new_instance_every_time(self):
        exe = self.pack_probe()
        results = {}

        def restart(i: int) -> None:
            temp = self.new_dir(f"temp-{i}")
            listing = self.work / f"listing-{i}.json"
            # The old instance starts its executable again and ends at once.
            try:
                result = harness.run_until_quiet(
                    exe, ["spawn-detached", to_windows(exe), "list-dir-to",
                          to_windows(listing), "--"], temp=temp)
            except harness.HarnessError as error:
                result = error
            results[i] = (result, listing, temp)

        threads = [threading.Thread(target=restart, args=(i,)) for i in range(20)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        ran, left = 0, 0
        for i, (result, listing, temp) in sorted(results.items()):
            self.assertIsInstance(result, harness.Result, f"restart {i}: {result}")
            self.assertEqual((0, b""), (result.exit_code, result.stderr), str(result))
            self.assertTrue(listing.exists(), f"restart {i}: the new instance did not run\n{result}")
            files = [name for name, _ in json.loads(listing.read_text())["files"]]
            self.assertEqual(["data\\x.txt", "probe.dll"], sorted(files))
            ran += 1
            left += len(harness.tree(temp))
        note(f"detached restart: the new instance ran {ran} of 20 times; "
             f"{left} entries left for the sweep")
        for i, (_, _, temp) in sorted(results.items()):
            if harness.tree(temp):
                self.sweep_with_one_run(exe, temp)
            self.assertEqual([], harness.tree(temp), f"restart {i}")

    def test_a_restart_that_overlaps_the_old_runs_end_keeps_every_file_of_the_new_one(self):
        exe = self.pack_probe()
        listing = self.work / "listing.json"
        # The new instance starts while the old one still runs, so that it joins the old run,
        # and looks at its files after the old parent has ended.
        result = harness.run_until_quiet(
            exe, ["print-args", "spawn-detached", to_windows(exe), "sleep", "1500",
                  "list-dir-to", to_windows(listing), "--", "sleep", "300"], temp=self.temp)
        self.assertEqual(0, result.exit_code, str(result))
        old_directory = result.record("print-args")["dll_path"].rsplit("\\", 1)[0]
        listed = json.loads(listing.read_text())
        self.assertEqual(["data\\x.txt", "probe.dll"],
                         sorted(name for name, _ in listed["files"]))
        joined = listed["root"] == old_directory
        note(f"overlapping restart: the new instance "
             f"{'joined the old run' if joined else 'ran a run of its own'}; "
             f"{len(harness.tree(self.temp))} entries left for the sweep")
        self.sweep_with_one_run(exe, self.temp)
        self.assertEqual([], self.left_in_temp())


class UnpackDir(RunTestCase):
    def test_the_builders_spec_places_the_run_and_the_run_leaves_nothing_there(self):
        vendor = f"Vendor{time.monotonic_ns()}"
        cases = {
            "cache": ("{CACHE_DIR}\\" + vendor + "\\App\\run_{PID}_{RANDOM}", None),
            # Started by a relative name from its own directory: parent and child, whose first
            # arguments differ, still agree on the directory.
            "portable": ("{PROGRAM_DIR}\\.runs\\app_{PID}_{TIME_US}_{RANDOM}", "portable.exe"),
        }
        for name, (spec, typed) in cases.items():
            with self.subTest(name):
                exe = self.pack_probe(f"{name}.exe", unpack_dir=spec)
                result = self.launch(typed or exe, ["print-args", "exit", "7"], cwd=self.work)
                self.assertEqual((7, b""), (result.exit_code, result.stderr), str(result))
                directory = result.record("print-args")["dll_path"].rsplit("\\", 1)[0]
                parent = from_windows(directory).parent
                if name == "cache":
                    self.assertRegex(directory, r"\\AppData\\Local\\" + vendor +
                                     r"\\App\\run_\d+_[A-Za-z0-9_-]{11}\Z")
                else:
                    self.assertEqual(self.work / ".runs", parent)
                    self.assertRegex(directory, r"\\app_\d+_\d{6}_[A-Za-z0-9_-]{11}\Z")
                self.assertEqual([], harness.tree(parent), "the run directory was not removed")
                self.assertEqual([], self.left_in_temp())



class Sweep(RunTestCase):
    def age(self, directory: Path, seconds: float = 120) -> None:
        """Makes a directory and its mark look older than the sweep's minute (Wine reports the
        Linux modification time as its creation and last-write time)."""
        then = time.time() - seconds
        for entry in (directory, harness.mark_of(directory)):
            if entry.exists():
                os.utime(entry, (then, then))

    def run_directories(self, temp: Path) -> list[Path]:
        return sorted(p for p in temp.iterdir() if UNPACK_NAME.fullmatch(p.name))

    def test_runs_killed_hard_are_reclaimed_and_live_or_young_ones_stay(self):
        # Enough files that a kill often falls into the extraction.
        many = {f"lib/m{i:02}.bin": bytes([i]) * 1024 for i in range(40)}
        app = harness.make_app(self.new_dir("app"), {"probe.dll": fixture("probe.dll"),
                                                    "data/x.txt": b"xyz", **many})
        exe = harness.pack(app, "probe.dll", self.work / "tool.exe")
        other = harness.pack(app, "probe.dll", self.work / "other.exe")
        orphaning = harness.pack(app, "probe.dll", self.work / "orphaning.exe",
                                 stub_exe=harness.test_hooks_stub())

        # 100 runs killed hard at random moments, ten at a time: each once its directory has
        # appeared, from 0 to 0.3 s later, during the extraction or while the program runs.
        rng = random.Random(12)
        started = time.monotonic()

        appeared = []  # the runs whose directory appeared before their kill

        def kill_when_unpacking(run, delay: float, earlier: set) -> None:
            # Process ids come back in later batches: only a directory new to this batch counts.
            deadline = time.monotonic() + 30
            while (not {p for p in self.temp.glob(f"onefile_{run.pid}_*") if p.is_dir()} - earlier
                   and time.monotonic() < deadline):
                time.sleep(0.005)
            if time.monotonic() < deadline:
                appeared.append(run.pid)
            time.sleep(delay)
            run.kill()

        for batch in range(10):
            earlier = set(self.temp.iterdir())
            runs = [harness.start(exe, ["sleep", "10000"], temp=self.temp, print_pid=True)
                    for _ in range(10)]
            killers = [threading.Thread(target=kill_when_unpacking,
                                        args=(run, rng.uniform(0.0, 0.3), earlier))
                       for run in runs]
            for killer in killers:
                killer.start()
            for killer in killers:
                killer.join()
        killed = self.run_directories(self.temp)
        bytes_before = sum(f.stat().st_size for d in killed for f in d.rglob("*") if f.is_file())
        partial = sum(1 for d in killed
                      if sum(1 for f in d.rglob("*") if f.is_file()) < len(many) + 2)
        note(f"100 runs killed hard in {time.monotonic() - started:.1f} s left "
             f"{len(killed)} directories ({partial} cut off during the extraction), "
             f"{bytes_before} bytes")
        # A start that Wine's loader loses before the launcher runs (seen once in a few hundred
        # under load with the 64-bit loader) makes no directory to kill; every run that made
        # one left it, and nearly all runs did.
        if len(appeared) < 100:
            note(f"{100 - len(appeared)} of the 100 starts made no directory within 30 s")
        self.assertEqual(len(appeared), len(killed))
        self.assertGreaterEqual(len(appeared), 95)
        for directory in killed:
            self.age(directory)

        # What must stay: a live run of another executable of the same kind, a run whose
        # parent was killed while its child runs on (no job), a young directory of our form.
        live = self.start(other, ["echo", "ready", "sleep", "30000"])
        live.wait_for(rb"ready\n")
        orphan = self.start(orphaning, ["echo", "ready", "sleep", "30000"], print_pid=True,
                            env={"VORLEX_ONEFILE_TEST_NO_JOB": "1"})
        orphan.wait_for(rb"ready\n")
        orphan_child = self.launcher_child(orphan.pid, orphaning)
        harness.terminate(orphan.pid)
        self.assertTrue(harness.alive(orphan_child))
        keep = set(self.run_directories(self.temp)) - set(killed)
        self.assertEqual(2, len(keep), keep)
        for directory in keep:
            self.age(directory)
        young = self.temp / "onefile_4242_123456_AbCdEfGhIj_"
        young.mkdir()

        # One normal run, which sweeps while its program runs.
        result = self.launch(exe, ["sleep", "3000", "exit", "7"])
        self.assertEnding(result, 7)
        left = set(self.run_directories(self.temp))
        bytes_after = sum(f.stat().st_size for d in left for f in d.rglob("*") if f.is_file())
        note(f"after one normal run: {len(left & set(killed))} of the killed runs' directories "
             f"left, {bytes_after} bytes in the {len(left)} that stay")
        self.assertEqual(set(), left & set(killed))
        self.assertEqual(keep | {young}, left)
        # Each killed run's mark went with its directory; the live runs keep theirs.
        self.assertEqual([], [d.name for d in killed if harness.mark_of(d).exists()])
        self.assertEqual([], [d.name for d in keep if not harness.mark_of(d).exists()])

    def test_folders_the_launcher_never_made_stay_whatever_their_names_after_a_real_minute(self):
        """Folders whose names a spec's last component produces, made by hand, and the
        directory of a live run that has no token (as an earlier launcher's runs have none),
        through starts more than a minute later: nothing without a mark of ours is touched."""
        # A spec of tokens and '_' alone, as an earlier onefile-pack took it: written into the
        # slot of an executable packed with a spec of the same form and a name of its own.
        portable = self.new_dir("portable")
        exe = self.pack_probe("portable-tool.exe", unpack_dir="{PROGRAM_DIR}\\app_{PID}_{RANDOM}")
        image = exe.read_bytes()
        accepted = "{PROGRAM_DIR}\\app_{PID}_{RANDOM}".encode("utf-16-le")
        bare = "{PROGRAM_DIR}\\{PID}_{RANDOM}".encode("utf-16-le")
        self.assertEqual(1, image.count(accepted))
        image = image.replace(accepted, bare + b"\0" * (len(accepted) - len(bare)))
        portable_exe = portable / "tool.exe"
        portable_exe.write_bytes(image)
        exe = self.pack_probe()

        people = {portable / "2024_Screenshots": "shot.png", portable / "1_tax-returns": "2023.pdf",
                  self.temp / "onefile_7_123456_tax-returns": "2023.pdf",
                  self.temp / "onefile_1_000000_a-b_c-d_e-f": "notes.txt"}
        for folder, name in people.items():
            (folder / "inner").mkdir(parents=True)
            (folder / "inner" / name).write_bytes(b"precious")
        tokenless = self.pack_probe("tokenless.exe", stub_exe=harness.test_hooks_stub())
        running = self.start(tokenless, ["echo", "ready", "sleep", "75000", "exit", "5"],
                             env={"VORLEX_ONEFILE_TEST_NO_TOKEN": "1"}, timeout=150)
        running.wait_for(rb"ready\n")
        (unmarked,) = set(self.run_directories(self.temp)) - set(people)
        self.assertFalse(harness.mark_of(unmarked).exists(), "a run without a token is not marked")
        unmarked_files = harness.tree(unmarked)
        self.assertIn("data/x.txt", unmarked_files)

        time.sleep(65)  # the real minute, and then some: nothing here is young any more
        for program in (portable_exe, exe):
            result = harness.launch(program, ["sleep", "1500"], temp=self.temp)
            self.assertEqual(0, result.exit_code, str(result))

        for folder, name in people.items():
            self.assertEqual(["inner/", "inner/" + name], harness.tree(folder), folder.name)
        self.assertEqual(unmarked_files, harness.tree(unmarked), "a live run's files")
        self.assertEqual(["1_tax-returns", "2024_Screenshots", "tool.exe"],
                         sorted(p.name for p in portable.iterdir()))
        # The run without a token cleans up after itself, as it always did.
        result = running.wait()
        self.assertEqual(5, result.exit_code, str(result))
        self.assertFalse(unmarked.exists())

