"""Checks that the launcher's folders include only their own headers and those of the
layers below them: platform and format at the bottom, then diagnostics, text, paths, payload
and launcher. Prints every include that climbs and exits 1 if there is any."""

import pathlib
import re
import sys

# Each folder and the folders it may include from, besides its own.
ALLOWED = {
    "format": set(),
    "platform": {"format"},
    "diagnostics": {"platform", "format"},
    "text": {"diagnostics", "platform", "format"},
    "paths": {"text", "diagnostics", "platform", "format"},
    "payload": {"paths", "text", "diagnostics", "platform", "format"},
    "launcher": {"payload", "paths", "text", "diagnostics", "platform", "format"},
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/', re.M)


def climbing_includes(root):
    for folder, allowed in ALLOWED.items():
        for source in sorted((root / folder).rglob("*")):
            if source.suffix not in (".h", ".cpp"):
                continue
            for included in INCLUDE.findall(source.read_text(encoding="utf-8")):
                if included != folder and included not in allowed:
                    yield f"{source.relative_to(root)} includes {included}/"


def main():
    root = pathlib.Path(sys.argv[1])
    found = list(climbing_includes(root))
    for line in found:
        print(line)
    print(f"layering: {len(found)} include(s) that climb")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
