"""The cache's part of bench/run (--cache): its contenders, rows and targets, kept apart from
the rest of the benchmark.

Each payload is packed once more with --cache, and once with --cache --cache-verify, into the
test stub (Wine gives every process an elevated administrator's token, which never uses the
cache; the stub's VORLEX_ONEFILE_TEST_UNELEVATED hook stands in for a user's start). The
cache lives beside the executables ({PROGRAM_DIR}\\.cache), so that the temporary directory
stays as empty as the other contenders need it. Per round, in turns: a first start (the
cache removed before it), a warm start, a warm start with --cache-verify, and the floors of
the two checks: listing the cached tree, and listing it while reading and hashing every file
(tree.exe list and hash, inside one process each).
"""

import os
import shutil

import report
from wine import filetime_to_unix_ns, windows_path

UNELEVATED = [("VORLEX_ONEFILE_TEST_UNELEVATED", "1")]
CACHE_BASE = "{PROGRAM_DIR}\\.cache"


def test_hooks_stub(tools):
    windows = os.path.dirname(tools["stub"])
    return os.path.join(windows, "tests", "test-hooks", os.path.basename(tools["stub"]))


def pack(payload, tools, run_quiet):
    """The two cached executables beside the payload's others."""
    for name, extra in (("cached.exe", []), ("cached-verify.exe", ["--cache-verify"])):
        run_quiet([tools["pack"], "-q", "--main", payload.main, "--stub", test_hooks_stub(tools),
                   "--cache", "--cache-dir", CACHE_BASE, "--cache-name", name[:-4], *extra,
                   "-o", payload.path(name), payload.app_dir])


class CacheContenders:
    def __init__(self, payload, tools, wine, samples, read_report):
        self.p, self.tools, self.wine, self.s = payload, tools, wine, samples
        self.read_report = read_report
        self.report = payload.path("cache-report.txt")
        self.base = payload.path(".cache")

    def all(self):
        return [self.first, self.warm, self.warm_verify, self.list_floor, self.hash_floor]

    def version_directory(self, name="cached"):
        directory = os.path.join(self.base, "onefile", name)
        versions = os.listdir(directory) if os.path.isdir(directory) else []
        if len(versions) != 1:
            raise SystemExit(f"bench: the cache of {name}.exe holds {versions}, not one version")
        return os.path.join(directory, versions[0])

    def start(self, name, key):
        if os.path.exists(self.report):
            os.remove(self.report)
        args = ["--report", windows_path(self.report)] if self.p.stamped else []
        start, end, code, _ = self.wine.run(UNELEVATED, self.p.path(f"{name}.exe"), *args)
        if code != 0:
            raise SystemExit(f"bench: the cached {self.p.name} payload ended with {code}")
        if os.listdir(self.wine.temp_dir):
            raise SystemExit(f"bench: {name}.exe unpacked into the temporary directory")
        self.version_directory(name)
        self.s.add(f"{key}_full", (end - start) / 1e9)
        if self.p.stamped:
            entered = filetime_to_unix_ns(int(self.read_report(self.report)["entered"][0]))
            self.s.add(f"{key}_until_run_code", (entered - start) / 1e9)

    def first(self):
        shutil.rmtree(os.path.join(self.base, "onefile", "cached"), ignore_errors=True)
        self.start("cached", "cache_first")

    def warm(self):
        self.start("cached", "cache_warm")

    def warm_verify(self):
        self.start("cached-verify", "cache_verify")

    def floor(self, mode, key):
        _, _, code, out = self.wine.run([], self.tools["tree"], mode,
                                        windows_path(self.version_directory()), capture=True)
        if code != 0:
            raise SystemExit(f"bench: tree.exe {mode} ended with {code}")
        self.s.add(key, float(out.split("seconds=")[1].split()[0]))

    def list_floor(self):
        self.floor("list", "cache_list")

    def hash_floor(self):
        self.floor("hash", "cache_hash")


ROWS = [
    ("cache_first_full", "cache: first start, full run", report.seconds),
    ("cache_first_until_run_code", "cache: first start until run_code", report.seconds),
    ("cache_warm_full", "cache: warm start, full run", report.seconds),
    ("cache_warm_until_run_code", "cache: warm start until run_code", report.seconds),
    ("cache_verify_full", "cache: warm start with --cache-verify, full run", report.seconds),
    ("cache_verify_until_run_code", "cache: that until run_code", report.seconds),
    ("cache_list", "floor: listing the cached tree", report.seconds),
    ("cache_hash", "floor: listing, reading and hashing the cached tree", report.seconds),
]

WARM_FLOOR = [("trivial", 2), "cache_list"]
HASH_FLOOR = [("trivial", 2), "cache_hash"]
ALL = ("small", "large", "lua")
at_most, target = report.at_most, report.target

TARGETS = [
    ("cache: warm until run_code ÷ (2 × trivial + listing the cached tree)",
     target("cache_warm_until_run_code", WARM_FLOOR, {"small": None, "large": at_most(1.5)})),
    ("cache: warm full run ÷ NSIS LZMA full run",
     target("cache_warm_full", ["nsis_lzma_full"], {"small": None, "large": at_most(0.05)})),
    ("cache: warm full run ÷ 2 × trivial",
     target("cache_warm_full", [("trivial", 2)], {"small": None, "lua": at_most(1.3)})),
    ("cache: first start until run_code ÷ the start without --cache",
     target("cache_first_until_run_code", ["launcher_until_run_code"],
            {"small": None, "large": at_most(1.1)})),
    ("cache: first full run ÷ the full run without --cache",
     target("cache_first_full", ["launcher_full"], dict.fromkeys(ALL))),
    ("cache: --cache-verify warm until run_code ÷ (2 × trivial + reading and hashing the files)",
     target("cache_verify_until_run_code", HASH_FLOOR, {"small": None, "large": at_most(1.3)})),
    ("cache: --cache-verify warm until run_code ÷ warm until run_code",
     target("cache_verify_until_run_code", ["cache_warm_until_run_code"], dict.fromkeys(ALL))),
]
