"""Where the unpack directory goes when the temp directory is unusual."""

import harness
from harness import fixture

SPEC_FAILURE = (b"Error, couldn't runtime expand spec "
                b"'{TEMP}\\onefile_{PID}_{TIME_US}_{RANDOM}'.\n")
FAST_FAIL = 0xC0000409  # what the launcher's abnormal ending gives under Wine


class TempDirectory(harness.WineTestCase):
    def test_a_temp_directory_the_system_cannot_give_is_reported_and_nothing_is_written(self):
        # Wine's GetTempPathW gives nothing at all for a TEMP longer than MAX_PATH.
        long_temp = self.temp.joinpath(*["d" * 60] * 5)
        long_temp.mkdir(parents=True)
        app = harness.make_app(self.work / "app", {"probe.dll": fixture("probe.dll")})
        exe = harness.pack(app, "probe.dll", self.work / "packed.exe")
        current = self.work / "current"
        current.mkdir()

        # Going on without the temp directory would unpack into the root of the current drive.
        result = self.launch(exe, ["exit", "0"], temp=long_temp, cwd=current)

        self.assertEnding(result, FAST_FAIL, stderr=SPEC_FAILURE)
        self.assertEqual([], harness.tree(current))
        self.assertEqual([], harness.tree(long_temp))

    def test_an_open_failure_below_a_non_latin_temp_directory_is_one_whole_line(self):
        # A TEMP that is a file, below a directory named in Cyrillic: the path cannot be
        # written as it is in the 8-bit stream, but the line must still arrive whole.
        home = self.work / "\u0434\u043e\u043c"
        home.mkdir()
        (home / "temp").write_bytes(b"not a directory")
        app = harness.make_app(self.work / "app", {"probe.dll": fixture("probe.dll")})
        exe = harness.pack(app, "probe.dll", self.work / "packed.exe")

        result = self.launch(exe, ["exit", "0"], temp=home / "temp")

        self.assertEqual(2, result.exit_code, result)
        self.assertEqual(b"", result.stdout)
        self.assertRegex(result.stderr, rb"\AError, failed to open '[^\n]*\\temp\\onefile_\d+_"
                                        rb"\d{6}_[A-Za-z0-9_-]{11}\\probe\.dll' for writing\.\n"
                                        rb"\[Error 3\] [^\n]* The unpack directory is chosen by "
                                        rb"TMP, which is '[^\n]*\\temp'\.\n\Z")
