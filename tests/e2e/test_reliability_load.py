"""Load under Wine: many launches of one executable, sixteen at a time, and a launch while
the same application already runs. scripts/load runs the 200 launches of the full pass.
"""

import json

import harness
import load
from harness import note


class Load(harness.WineTestCase):
    def setUp(self) -> None:
        super().setUp()
        self.load = load
        self.exe = self.load.pack_probe(self.work)

    def test_48_launches_16_at_a_time_each_unpack_alone_end_with_their_code_and_clean_up(self):
        report = self.load.run_load(self.exe, self.temp, launches=48, at_once=16)
        note(report.summary())
        self.assertEqual([], report.wrong)
        self.assertEqual(48, report.directories)
        self.assertEqual([], report.left_behind)

    def test_a_launch_while_the_application_runs_gets_a_directory_of_its_own(self):
        # Ten seconds leave room for the second launch to start, run and clean up even on a
        # machine busy with the rest of the suite.
        first = self.start(self.exe, ["print-args", "echo", "ready", "sleep", "10000", "exit", "3"])
        first.wait_for(rb"ready\n")
        record = json.loads(first.wait_for(rb'\{"cmd": "print-args".*\n').group(0))
        first_dir = record["dll_path"].rsplit("\\", 1)[0]

        second = self.launch(self.exe, ["print-args", "exit", "4"])
        self.assertEqual((4, b""), (second.exit_code, second.stderr), str(second))
        second_dir = second.record("print-args")["dll_path"].rsplit("\\", 1)[0]
        self.assertNotEqual(first_dir, second_dir)
        # The second run's cleanup took its own directory and mark and left the running one's.
        first_name = first_dir.rsplit("\\", 1)[1]
        self.assertEqual({first_name, first_name + harness.MARK_SUFFIX},
                         {p.split("/")[0] for p in self.left_in_temp()})

        result = first.wait()
        self.assertEqual((3, b""), (result.exit_code, result.stderr), str(result))
        self.assertTrue(result.stdout.endswith(b"ready\n"), str(result))
        self.assertEqual([], self.left_in_temp())
