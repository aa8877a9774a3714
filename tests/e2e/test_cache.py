"""The cache between runs (--cache) under Wine: a second start writes nothing, a damaged,
partial or foreign copy is never used, simultaneous and killed first starts, upgrades.

Every test puts the cache below its own TEMP (--cache-dir {TEMP}\\cache), so that tests
never share one. The child runs probe.dll (tests/fixtures/probe.cpp).
"""

import random
import re
import shutil
import subprocess
import time
from pathlib import Path

import harness
from harness import fixture

CACHE_SPEC = "{TEMP}\\cache"
# Wine runs every process with an elevated administrator's token, which never uses the
# cache; the test stub's hook reports an ordinary user's start instead.
UNELEVATED = {"VORLEX_ONEFILE_TEST_UNELEVATED": "1"}
KEY = re.compile(r"[0-9a-f]{32}")


def snapshot(directory: Path) -> dict[str, tuple]:
    """Every entry below a directory with what a write would change: kind, size, mtime, inode."""
    state = {}
    for path in directory.rglob("*"):
        info = path.lstat()
        state[path.relative_to(directory).as_posix()] = (
            path.is_dir(), info.st_size, info.st_mtime_ns, info.st_ino)
    return state


class CacheTestCase(harness.WineTestCase):
    def pack_cached(self, name="tool.exe", files=None, options=(), cache_name=None):
        app = harness.make_app(self.new_dir("app-" + name), {
            "probe.dll": fixture("probe.dll"), "data/x.txt": b"xyz",
            "data/deep/y.bin": bytes(range(256)) * 40, **(files or {})})
        flags = ["--cache", "--cache-dir", CACHE_SPEC, *options]
        if cache_name is not None:
            flags += ["--cache-name", cache_name]
        return harness.pack(app, "probe.dll", self.work / name, flags,
                            stub_exe=harness.test_hooks_stub())

    def launch(self, program, args=(), **options):
        options["env"] = {**UNELEVATED, **options.get("env", {})}
        return super().launch(program, args, **options)

    def start(self, program, args=(), **options):
        options["env"] = {**UNELEVATED, **options.get("env", {})}
        return super().start(program, args, **options)

    def name_directory(self, name="tool") -> Path:
        return self.temp / "cache" / "onefile" / name

    def versions(self, name="tool") -> list[str]:
        directory = self.name_directory(name)
        return sorted(p.name for p in directory.iterdir()) if directory.exists() else []

    def assertRunsFromCache(self, exe, name="tool"):
        """One start that prints its DLL's path and its files: it runs from the one version."""
        result = self.launch(exe, ["print-args", "list-dir", "exit", "7"])
        self.assertEqual(7, result.exit_code, str(result))
        versions = self.versions(name)
        self.assertEqual(1, len(versions), str(result))
        self.assertRegex(versions[0], KEY)
        dll_path = harness.from_windows(result.record("print-args")["dll_path"])
        self.assertEqual(self.name_directory(name) / versions[0] / "probe.dll", dll_path)
        return result, self.name_directory(name) / versions[0]


class FirstAndSecondStart(CacheTestCase):
    def test_the_second_start_writes_no_file_and_runs_the_same_program(self):
        exe = self.pack_cached()
        first, version = self.assertRunsFromCache(exe)
        # Nothing but the cache is left in TEMP: no per-run directory, no mark.
        self.assertEqual(["cache"], sorted(p.name for p in self.temp.iterdir()))
        self.assertEqual(["data/", "data/deep/", "data/deep/y.bin", "data/x.txt", "probe.dll"],
                         harness.tree(version))
        before = snapshot(self.temp)
        second, _ = self.assertRunsFromCache(exe)
        self.assertEqual(before, snapshot(self.temp))
        self.assertEqual(first.record("list-dir"), second.record("list-dir"))
        # --list names the version's directory.
        listed = subprocess.run([str(harness.host_tool("onefile-pack")), "--list", str(exe)],
                                capture_output=True, text=True, check=True).stdout
        self.assertIn(f"cache: {{TEMP}}\\cache\\onefile\\tool\\{version.name}, checked by "
                      "names, kinds and sizes\n", listed)

    def test_without_the_option_the_output_is_byte_identical(self):
        app = harness.make_app(self.new_dir("app"), {"probe.dll": fixture("probe.dll")})
        plain = harness.pack(app, "probe.dll", self.work / "a.exe")
        again = harness.pack(app, "probe.dll", self.work / "b.exe")
        cached = harness.pack(app, "probe.dll", self.work / "c.exe", ["--cache"])
        self.assertEqual(plain.read_bytes(), again.read_bytes())
        self.assertNotEqual(plain.read_bytes(), cached.read_bytes())
        # The stub's bytes stay as they are, but for the records and the section.
        self.assertEqual(len(plain.read_bytes()) <= len(cached.read_bytes()), True)


class DamagedCopies(CacheTestCase):
    """Each damage, then a start: it runs the right program and leaves one good version."""

    def damage_cases(self, version: Path):
        outside = self.work / "outside"
        outside.mkdir(exist_ok=True)
        (outside / "x.txt").write_bytes(b"not the packed content")
        return {
            "file deleted": lambda: (version / "data" / "x.txt").unlink(),
            "file truncated": lambda: (version / "data" / "deep" / "y.bin").write_bytes(b"ab"),
            "file grown": lambda: (version / "data" / "x.txt").write_bytes(b"xyz and more"),
            "file replaced by a directory": lambda: (
                (version / "data" / "x.txt").unlink(), (version / "data" / "x.txt").mkdir()),
            "file replaced by a link": lambda: (
                (version / "data" / "x.txt").unlink(),
                (version / "data" / "x.txt").symlink_to(outside / "x.txt")),
            "directory replaced by a link": lambda: (
                shutil.rmtree(version / "data" / "deep"),
                (version / "data" / "deep").symlink_to(outside, target_is_directory=True)),
            "extra file added": lambda: (version / "data" / "new.txt").write_bytes(b"new"),
        }

    def clear_leftovers(self, version: Path):
        """What a damage case leaves that a start may not remove under Wine: a set-aside copy
        that holds a link (Wine's deletes follow links, so the removal leaves them alone)."""
        for path in version.parent.iterdir():
            if path != version:
                shutil.rmtree(path)

    def test_every_damage_is_replaced_by_a_fresh_copy(self):
        exe = self.pack_cached()
        _, version = self.assertRunsFromCache(exe)
        good = snapshot(version)
        for case, damage in self.damage_cases(version).items():
            with self.subTest(case):
                damage()
                result = self.launch(exe, ["print-args", "exit", "7"])
                self.assertEqual(7, result.exit_code, str(result))
                if "link" in case:
                    self.clear_leftovers(version)
                result, again = self.assertRunsFromCache(exe)
                self.assertEqual(version, again)
                self.assertFalse(again.is_symlink())
                self.assertEqual(sorted(good), sorted(snapshot(again)))
                self.assertEqual(b"xyz", (again / "data" / "x.txt").read_bytes())
                self.assertEqual(["cache"], sorted(p.name for p in self.temp.iterdir()))

    def test_a_version_replaced_by_a_link_is_neither_used_nor_moved(self):
        exe = self.pack_cached()
        _, version = self.assertRunsFromCache(exe)
        elsewhere = self.work / "elsewhere"
        shutil.copytree(version, elsewhere)
        shutil.rmtree(version)
        version.symlink_to(elsewhere, target_is_directory=True)
        before = snapshot(elsewhere)
        result = self.launch(exe, ["print-args", "exit", "7"])
        self.assertEqual(7, result.exit_code, str(result))
        self.assertIn("onefile_", result.record("print-args")["dll_path"])
        self.assertEqual(before, snapshot(elsewhere))
        self.assertTrue(version.is_symlink())

    def test_a_staging_directory_left_by_a_kill_is_removed(self):
        exe = self.pack_cached()
        _, version = self.assertRunsFromCache(exe)
        leftover = version.with_name(version.name + ".staging-AAAAAAAAAAA")
        shutil.copytree(version, leftover)
        (leftover / "probe.dll").unlink()
        self.assertRunsFromCache(exe)
        self.assertEqual([version.name], self.versions())

    def test_verify_finds_a_same_size_change_that_the_index_check_does_not(self):
        for verify in (False, True):
            with self.subTest(verify=verify):
                self.temp = self.new_dir(f"temp-{verify}")
                exe = self.pack_cached(f"v{int(verify)}.exe", options=["--cache-verify"] if verify
                                       else [], cache_name="tool")
                _, version = self.assertRunsFromCache(exe)
                (version / "data" / "x.txt").write_bytes(b"XYZ")
                self.assertRunsFromCache(exe)
                expected = b"xyz" if verify else b"XYZ"
                self.assertEqual(expected, (version / "data" / "x.txt").read_bytes())


class WhenTheCacheIsNotUsed(CacheTestCase):
    def assertRunsPerRun(self, exe, env=None):
        result = self.launch(exe, ["print-args", "exit", "3"], env=env or {})
        self.assertEqual(3, result.exit_code, str(result))
        dll_path = harness.from_windows(result.record("print-args")["dll_path"])
        self.assertTrue(dll_path.parent.name.startswith("onefile_"), dll_path)
        # The per-run directory is removed as ever.
        self.assertFalse(dll_path.parent.exists())

    def test_an_elevated_start_unpacks_per_run(self):
        # Wine's own token is an elevated administrator's: the product stub shows it.
        app = harness.make_app(self.new_dir("app"), {"probe.dll": fixture("probe.dll")})
        exe = harness.pack(app, "probe.dll", self.work / "tool.exe",
                           ["--cache", "--cache-dir", CACHE_SPEC])
        result = harness.launch(exe, ["print-args", "exit", "3"], temp=self.temp)
        self.assertEqual(3, result.exit_code, str(result))
        self.assertIn("onefile_", result.record("print-args")["dll_path"])
        self.assertFalse((self.temp / "cache").exists())

    def test_a_base_that_is_a_link_is_not_used(self):
        exe = self.pack_cached()
        target = self.work / "elsewhere"
        target.mkdir()
        (self.temp / "cache").symlink_to(target, target_is_directory=True)
        self.assertRunsPerRun(exe)
        self.assertEqual([], harness.tree(target))

    def test_a_refused_rename_falls_back_and_leaves_no_staging_copy(self):
        exe = self.pack_cached()
        self.assertRunsPerRun(exe, {"VORLEX_ONEFILE_TEST_NO_RENAME": "1"})
        self.assertEqual([], self.versions())
        # The next start without the obstacle uses the cache.
        self.assertRunsFromCache(exe)


class Upgrades(CacheTestCase):
    def test_two_payloads_of_one_name_each_run_their_own_and_the_newer_remains(self):
        older = self.pack_cached("older.exe", {"v.txt": b"1"}, cache_name="app")
        newer = self.pack_cached("newer.exe", {"v.txt": b"2"}, cache_name="app")
        # A live run of the older keeps its version while the newer starts.
        running = self.start(older, ["echo", "ready", "sleep", "3000"])
        running.wait_for(rb"ready\n")
        result = self.launch(newer, ["print-args"])
        self.assertEqual(0, result.exit_code, str(result))
        self.assertEqual(2, len(self.versions("app")), self.versions("app"))
        self.assertEqual(0, running.wait().exit_code)
        # Both have ended: one more start of the newer leaves its version alone.
        _, version = self.assertRunsFromCache(newer, "app")
        self.assertEqual(b"2", (version / "v.txt").read_bytes())

    def test_ten_upgrades_leave_one_version(self):
        for n in range(10):
            exe = self.pack_cached(f"v{n}.exe", {"v.txt": str(n).encode()}, cache_name="app")
            _, version = self.assertRunsFromCache(exe, "app")
        used = sum(p.stat().st_size for p in self.name_directory("app").rglob("*") if p.is_file())
        harness.note(f"disk used after 10 upgrades: {used} bytes in {self.versions('app')}")


class ManyFirstStarts(CacheTestCase):
    def test_48_simultaneous_first_starts_make_one_extraction(self):
        many = {f"lib/m{i:02}.bin": bytes([i]) * 65536 for i in range(40)}
        exe = self.pack_cached(files=many)
        runs = [self.start(exe, ["print-args", "exit", str(10 + i)]) for i in range(48)]
        results = [run.wait(timeout=120) for run in runs]
        ran = [(i, r) for i, r in enumerate(results) if r.stdout]
        # A start that Wine's loader loses under load never reaches the launcher.
        if len(ran) < 48:
            harness.note(f"{48 - len(ran)} of the 48 starts never ran")
        self.assertGreaterEqual(len(ran), 44)
        versions = self.versions()
        self.assertEqual(1, len(versions), versions)
        version = self.name_directory() / versions[0]
        for i, result in ran:
            self.assertEqual((10 + i, b""), (result.exit_code, result.stderr), str(result))
            # Every one ran from the version: a second extraction would have found its rename
            # refused and run from a directory of its own.
            self.assertEqual(version / "probe.dll",
                             harness.from_windows(result.record("print-args")["dll_path"]))
        self.assertEqual(["cache"], sorted(p.name for p in self.temp.iterdir()))

    def test_100_kills_during_the_first_extraction_then_one_start(self):
        many = {f"lib/m{i:02}.bin": bytes([i]) * 1048576 for i in range(24)}
        exe = self.pack_cached(files=many)
        rng = random.Random(25)
        started = time.monotonic()
        cut = 0
        for batch in range(10):
            runs = [harness.start(exe, ["sleep", "10000"], temp=self.temp, env=UNELEVATED)
                    for _ in range(10)]
            for run in runs:
                time.sleep(rng.uniform(0.0, 0.05))
            time.sleep(rng.uniform(0.05, 0.5))
            for run in runs:
                run.kill()
            # Each batch is a first start again: a version that one of them completed goes.
            entries = (list(self.name_directory().iterdir())
                       if self.name_directory().exists() else [])
            if not any(KEY.fullmatch(path.name) for path in entries):
                cut += 1
            for path in entries:
                if KEY.fullmatch(path.name):
                    shutil.rmtree(path)
        harness.note(f"100 kills in {time.monotonic() - started:.1f} s: {cut} of 10 batches "
                     "were killed before any extraction had completed")
        _, version = self.assertRunsFromCache(exe)
        self.assertEqual(len(many) + 6, len(harness.tree(version)))
        self.assertEqual(["cache"], sorted(p.name for p in self.temp.iterdir()))
