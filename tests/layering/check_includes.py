"""Checks that the launcher's folders include only their own headers and those of the
layers below them:

    check_includes.py SOURCE_DIR LAYER_ORDER

LAYER_ORDER is the build's order of the folders, a line "folder: below..." each, as
onefile_layer's BELOW lists give it (the build writes it); a folder may include from what
lies below it, directly or further down. Prints every include that climbs and exits 1 if
there is any."""

import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/', re.M)


def read_order(text: str) -> dict[str, set[str]]:
    """Each folder and the folders it may include from, besides its own."""
    below = {}
    for line in text.splitlines():
        if line.strip():
            folder, _, names = line.partition(":")
            below[folder.strip()] = set(names.split())
    allowed = {}
    for folder in below:
        reached, pending = set(), list(below[folder])
        while pending:
            name = pending.pop()
            if name not in reached:
                reached.add(name)
                pending.extend(below.get(name, ()))
        allowed[folder] = reached
    return allowed


def climbing_includes(root: pathlib.Path, allowed: dict[str, set[str]]):
    for folder, reachable in allowed.items():
        for source in sorted((root / folder).rglob("*")):
            if source.suffix not in (".h", ".cpp"):
                continue
            for included in INCLUDE.findall(source.read_text(encoding="utf-8")):
                if included != folder and included not in reachable:
                    yield f"{source.relative_to(root)} includes {included}/"


def main():
    root = pathlib.Path(sys.argv[1])
    allowed = read_order(pathlib.Path(sys.argv[2]).read_text(encoding="utf-8"))
    found = list(climbing_includes(root, allowed))
    for line in found:
        print(line)
    print(f"layering: {len(found)} include(s) that climb")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
