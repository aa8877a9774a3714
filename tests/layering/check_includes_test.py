"""The include checker on a small tree of its own: the order it reads and what it reports."""

import pathlib
import sys
import tempfile
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

import check_includes  # noqa: E402

ORDER = "platform:format\nformat:\nlow:platform\nmid:low zstd\ntop:mid\n"


class CheckIncludes(unittest.TestCase):
    def test_a_folder_may_include_what_lies_below_it_at_any_depth(self):
        allowed = check_includes.read_order(ORDER)
        self.assertEqual({"mid", "low", "zstd", "platform", "format"}, allowed["top"])
        self.assertEqual({"platform", "format"}, allowed["low"])
        self.assertEqual(set(), allowed["format"])

    def test_only_includes_that_climb_are_reported(self):
        cases = [
            ("low/a.cpp", '#include "low/a.h"\n#include "format/payload.h"\n', []),
            ("top/a.cpp", '#include "low/a.h"\n#include <cstdint>\n', []),
            ("low/b.h", '#include "mid/b.h"\n', ["low/b.h includes mid/"]),
            ("format/c.h", '  #  include "platform/system.h"\n', ["format/c.h includes platform/"]),
            ("mid/d.cpp", '#include "top/d.h"\n#include "tests/x.h"\n',
             ["mid/d.cpp includes top/", "mid/d.cpp includes tests/"]),
        ]
        for name, text, expected in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as directory:
                root = pathlib.Path(directory)
                (root / name).parent.mkdir(parents=True)
                (root / name).write_text(text, encoding="utf-8")
                found = list(check_includes.climbing_includes(
                    root, check_includes.read_order(ORDER)))
                self.assertEqual(expected, found)


if __name__ == "__main__":
    unittest.main()
