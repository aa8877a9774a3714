"""A sample of damaged payloads under Wine; scripts/damage runs the full pass.

Forty copies of one packed executable, each with one byte of its payload blob changed at a
seeded position (the magic, the frame header, block headers, compressed and stored data,
the content checksum, the zero bytes, the trailer). Each must end in a correct run or in
one of the launcher's own lines with exit 2, the decoder's with nothing left behind; never
with the program run from a changed payload, in a hang, a crash, or a file outside the
unpack directory.
"""

import damage
import harness
from harness import note


class DamagedPayloads(harness.WineTestCase):
    def test_each_damaged_copy_ends_correctly_with_a_message_or_as_the_damage_dictates(self):
        report = damage.run_damage(self.work / "damage", positions=40, seed=7, jobs=8)
        note("damaged payloads:\n" + report.table())

        self.assertEqual([], [f"{o.position} ({o.region}, {o.old:#04x} -> {o.new:#04x}): "
                              f"{o.detail}" for o in report.violations])
        verdicts = {o.region: set() for o in report.outcomes}
        for o in report.outcomes:
            verdicts[o.region].add(o.verdict)
        # The sample reaches every part of the blob, and the parts that are read behave as
        # they must: a changed magic is always the header message, and the zero bytes and
        # the trailer are never read. Every change inside the frame is caught, a changed
        # byte of stored data (which still decodes) by the checksum.
        self.assertEqual({"magic", "frame header", "block header", "compressed data",
                          "stored data", "checksum", "zero bytes", "trailer"}, set(verdicts))
        self.assertEqual({"launcher message"}, verdicts["magic"])
        self.assertEqual({"correct run"}, verdicts["zero bytes"] | verdicts["trailer"])
        for region in ("frame header", "block header", "compressed data", "stored data",
                       "checksum"):
            self.assertEqual({"launcher message"}, verdicts[region], region)
