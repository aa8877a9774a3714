#!/usr/bin/env python3
"""Runs the end-to-end tests (tests/e2e/test_*.py) under Wine, in parallel.

    tests/e2e/run.py [--arch x86|x64|both] [-k PATTERN]... [-j JOBS] [-v] [--list]
                     [--junit DIR]

Runs the whole suite for each architecture (both by default, at the same time, each in a
process of its own with its own Wine prefix and server: see harness.py), and ends with the
line "e2e: N passed, N failed" (", N skipped" when any were skipped) over both. For one
architecture it prepares the Wine prefix, keeps one wineserver warm for the whole run, runs
the tests in a pool of worker processes and ends with "e2e <arch>: N passed, N failed".
Exits non-zero when any test failed. -k works like unittest's: a test runs when its id
(module.Class.method) matches one of the patterns, and a pattern without wildcards matches
as a substring. --junit writes each architecture's cases as JUnit XML to DIR/e2e-<arch>.xml
(ctest's host test does, beside its own ctest.xml, for scripts/test's count).
"""

from __future__ import annotations

import argparse
import fnmatch
import multiprocessing
import os
import re
import signal
import subprocess
import sys
import threading
import time
import unittest
import xml.etree.ElementTree as ElementTree
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import harness  # noqa: E402

# Inherited by the forked workers, which run tests by their index in it.
TESTS: list[unittest.TestCase] = []


def flatten(suite) -> list[unittest.TestCase]:
    if isinstance(suite, unittest.TestSuite):
        return [test for item in suite for test in flatten(item)]
    return [suite]


def matches(test_id: str, patterns: list[str]) -> bool:
    if not patterns:
        return True
    return any(fnmatch.fnmatchcase(test_id, p if "*" in p else f"*{p}*") for p in patterns)


class Outcome(unittest.TestResult):
    """One test's outcome, subtests included, as plain text that pickles."""

    def __init__(self):
        super().__init__()
        self.status = "passed"
        self.details: list[str] = []

    def _fail(self, test, err, kind: str) -> None:
        self.status = "failed"
        self.details.append(f"{kind}: {test}\n{self._exc_info_to_string(err, test)}")

    def addError(self, test, err):
        self._fail(test, err, "ERROR")

    def addFailure(self, test, err):
        self._fail(test, err, "FAIL")

    def addSubTest(self, test, subtest, err):
        if err is not None:
            kind = "FAIL" if issubclass(err[0], subtest.failureException) else "ERROR"
            self._fail(subtest, err, kind)

    def addSkip(self, test, reason):
        if self.status == "passed":
            self.status = "skipped"
        self.details.append(f"skipped: {test}: {reason}")

    def addUnexpectedSuccess(self, test):
        self.status = "failed"
        self.details.append(f"FAIL: {test} passed but was expected to fail")


def run_one(index: int) -> tuple[str, str, list[str], float]:
    test = TESTS[index]
    outcome = Outcome()
    started = time.monotonic()
    # A suite of one, so that class and module fixtures run around the test.
    unittest.TestSuite([test]).run(outcome)
    return test.id(), outcome.status, outcome.details, time.monotonic() - started


def write_junit(path: Path, outcomes: list[tuple[str, str, list[str], float]]) -> None:
    """The run's cases as one JUnit test suite: a failure or a skip with its report."""
    suite = ElementTree.Element("testsuite", name=f"e2e {harness.ARCH.tag}",
                                tests=str(len(outcomes)),
                                failures=str(sum(o[1] == "failed" for o in outcomes)),
                                skipped=str(sum(o[1] == "skipped" for o in outcomes)))
    for test_id, status, details, seconds in outcomes:
        module_class, _, method = test_id.rpartition(".")
        case = ElementTree.SubElement(suite, "testcase", name=method, time=f"{seconds:.3f}",
                                      classname=f"e2e.{harness.ARCH.tag}.{module_class}")
        if status in ("failed", "skipped"):
            kind = "failure" if status == "failed" else "skipped"
            text = "\n".join(details)
            ElementTree.SubElement(case, kind, message=text.splitlines()[0] if text else kind
                                   ).text = text
    path.parent.mkdir(parents=True, exist_ok=True)
    partial = path.with_suffix(".partial")
    ElementTree.ElementTree(suite).write(partial, encoding="utf-8", xml_declaration=True)
    partial.replace(path)


# The longest a run waits for the next test to end.
SILENCE_LIMIT_S = 900


def run_both(options, argv: list[str]) -> int:
    """The suite for each architecture in a process of its own, at the same time; their
    reports one after the other, then the sum."""
    children = []
    for tag in harness.ARCHITECTURES:
        env = {**os.environ, harness.ARCH_VARIABLE: tag}
        children.append((tag, subprocess.Popen(
            [sys.executable, str(Path(__file__).resolve()), "--arch", tag, *argv],
            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT)))
    outputs: dict[str, bytes] = {}

    def collect(tag, child):
        outputs[tag] = child.stdout.read()
        child.wait()

    readers = [threading.Thread(target=collect, args=child) for child in children]
    for reader in readers:
        reader.start()
    for reader in readers:
        reader.join()
    counts = {"passed": 0, "failed": 0, "skipped": 0}
    for tag, child in children:
        text = outputs[tag].decode(errors="replace")
        print(f"== e2e for {harness.ARCHITECTURES[tag].name}")
        print(text.rstrip(), flush=True)
        found = re.findall(rf"^e2e {tag}: (\d+) passed, (\d+) failed(?:, (\d+) skipped)?$",
                           text, re.M)
        if not found:
            counts["failed"] += 1  # the run itself failed before its summary
            continue
        passed, failed, skipped = found[-1]
        counts["passed"] += int(passed)
        counts["failed"] += int(failed) + (1 if child.returncode and not int(failed) else 0)
        counts["skipped"] += int(skipped or 0)
    if options.list:
        return 0
    summary = f"e2e: {counts['passed']} passed, {counts['failed']} failed"
    if counts["skipped"]:
        summary += f", {counts['skipped']} skipped"
    print(summary, flush=True)
    return 1 if counts["failed"] else 0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--arch", choices=[*harness.ARCHITECTURES, "both"], default="both",
                        help="the architecture whose stub and programs run (default: both)")
    parser.add_argument("-k", dest="patterns", action="append", default=[],
                        help="run only the tests whose id matches (repeatable)")
    parser.add_argument("-j", "--jobs", type=int, default=min(os.cpu_count() or 1, 8),
                        help="worker processes (default: the CPUs, at most 8)")
    parser.add_argument("-v", "--verbose", action="store_true", help="one line per test")
    parser.add_argument("--list", action="store_true", help="list the selected tests and stop")
    parser.add_argument("--junit", type=Path, metavar="DIR",
                        help="write the cases as JUnit XML to DIR/e2e-<arch>.xml")
    argv = list(sys.argv[1:])
    options = parser.parse_args()
    if options.arch == "both":
        # Without the --arch the children get in its place.
        rest, skip = [], False
        for arg in argv:
            if skip:
                skip = False
            elif arg == "--arch":
                skip = True
            elif not arg.startswith("--arch="):
                rest.append(arg)
        return run_both(options, rest)
    if harness.ARCH.tag != options.arch:
        # The harness reads its architecture once, on import: start again with it set.
        os.environ[harness.ARCH_VARIABLE] = options.arch
        os.execv(sys.executable, [sys.executable, str(Path(__file__).resolve()), *argv])

    suite = unittest.TestLoader().discover(str(HERE), pattern="test_*.py",
                                           top_level_dir=str(HERE))
    TESTS.extend(t for t in flatten(suite) if matches(t.id(), options.patterns))
    if options.list:
        for test in TESTS:
            print(test.id())
        return 0

    junit = options.junit / f"e2e-{harness.ARCH.tag}.xml" if options.junit else None
    if junit:
        junit.unlink(missing_ok=True)  # a run that dies leaves no file of an earlier one
    # A terminated run still stops its wineserver, through the finally below.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(128 + signal.SIGTERM))
    wine_missing = harness.wine_missing_reason()
    if wine_missing is None:
        harness.start_server()
        os.environ[harness.SESSION_VARIABLE] = "1"
    else:
        print(f"e2e: {wine_missing}: the tests that need it are skipped", flush=True)

    started = time.monotonic()
    counts = {"passed": 0, "failed": 0, "skipped": 0}
    reports: list[str] = []
    ended: list[tuple[str, str, list[str], float]] = []
    try:
        jobs = max(1, min(options.jobs, len(TESTS)))
        pool = multiprocessing.get_context("fork").Pool(jobs) if jobs > 1 else None
        outcomes = (pool.imap_unordered(run_one, range(len(TESTS))) if pool
                    else map(run_one, range(len(TESTS))))
        pending = len(TESTS)
        hung = False
        while pending:
            try:
                test_id, status, details, seconds = (outcomes.next(SILENCE_LIMIT_S) if pool
                                                     else next(outcomes))
            except multiprocessing.TimeoutError:
                # A test that hangs, or a worker that died with its test: what has not ended
                # counts as failed, and the run ends rather than waiting for ever.
                counts["failed"] += pending
                reports.append(f"FAIL: {pending} tests had not ended after {SILENCE_LIMIT_S} s "
                               "without any result")
                seen = {outcome[0] for outcome in ended}
                ended.extend((test.id(), "failed", [reports[-1]], 0.0) for test in TESTS
                             if test.id() not in seen)
                hung = True
                break
            ended.append((test_id, status, details, seconds))
            pending -= 1
            counts[status] += 1
            if options.verbose or status == "failed":
                print(f"{status:7} {test_id} ({seconds:.2f} s)", flush=True)
            if status == "failed" or (options.verbose and details):
                reports.extend(details)
        if pool:
            pool.terminate() if hung else pool.close()
            pool.join()
    finally:
        if wine_missing is None:
            harness.stop_server()

    for report in reports:
        print("-" * 70)
        print(report.rstrip())
    if reports:
        print("-" * 70)
    if junit:
        write_junit(junit, ended)
    print(f"(ran {len(TESTS)} tests in {time.monotonic() - started:.1f} s)")
    summary = f"e2e {harness.ARCH.tag}: {counts['passed']} passed, {counts['failed']} failed"
    if counts["skipped"]:
        summary += f", {counts['skipped']} skipped"
    print(summary, flush=True)
    return 1 if counts["failed"] else 0


if __name__ == "__main__":
    sys.exit(main())
