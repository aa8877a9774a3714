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
