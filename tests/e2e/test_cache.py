"""The cache between runs (--cache) under Wine: a second start writes nothing, a damaged,
partial or foreign copy is never used, simultaneous and killed first starts, upgrades.

Every test puts the cache below its own TEMP (--cache-dir {TEMP}\\cache), so that tests
never share one. The child runs probe.dll (tests/fixtures/probe.cpp).
"""

import hashlib
import os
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

    def test_without_the_option_the_output_is_byte_identical(self):
        app = harness.make_app(self.new_dir("app"), {"probe.dll": fixture("probe.dll")})
        plain = harness.pack(app, "probe.dll", self.work / "a.exe")
        again = harness.pack(app, "probe.dll", self.work / "b.exe")
        cached = harness.pack(app, "probe.dll", self.work / "c.exe", ["--cache"])
        self.assertEqual(plain.read_bytes(), again.read_bytes())
        self.assertNotEqual(plain.read_bytes(), cached.read_bytes())
        # The stub's bytes stay as they are, but for the records and the section.
        self.assertEqual(len(plain.read_bytes()) <= len(cached.read_bytes()), True)
