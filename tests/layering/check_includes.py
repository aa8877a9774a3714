"""Checks that the launcher's folders include only their own headers and those of the
layers below them, and that inside launcher/ each module includes only the modules below it:

    check_includes.py SOURCE_DIR LAYER_ORDER

LAYER_ORDER is the build's order of the folders, a line "folder: below..." each, as
onefile_layer's BELOW lists give it (the build writes it); a folder may include from what
lies below it, directly or further down. Prints every include that climbs and exits 1 if
there is any."""

import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/', re.M)

# launcher/'s modules from the top down: the entry point, the flow of both roles, the one
# state that the flow owns and hands down in parts, then the parts. A module includes only
# the modules after it. A module is a file's name without its suffix (and without
# "_internal", which is the module's own header for its tests).
LAUNCHER_MODULES = [
    "entry_win32",
    "main_flow",
    "process_state",
    "supervision",
    "cache",
    "cache_check",
    "session_end",
    "sweep",
    "unpack_check",
    "executable_pin",
    "child_command_line",
    "run_mark",
    "run_token",
    "unpack_directory",
    "run_values",
    "own_path",
    "remove_tree",
    "missing_dll",
    "pe_imports",
]
LAUNCHER_INCLUDE = re.compile(r'^\s*#\s*include\s+"launcher/([a-z_0-9]+)\.h"', re.M)


def launcher_module(stem):
    return stem[: -len("_internal")] if stem.endswith("_internal") else stem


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


def climbing_launcher_includes(root):
    rank = {module: at for at, module in enumerate(LAUNCHER_MODULES)}
    for source in sorted((root / "launcher").glob("*")):
        if source.suffix not in (".h", ".cpp"):
            continue
        module = launcher_module(source.stem)
        if module not in rank:
            yield f"{source.relative_to(root)} is in no place of the launcher's module order"
            continue
        for included in LAUNCHER_INCLUDE.findall(source.read_text(encoding="utf-8")):
            other = launcher_module(included)
            if other != module and rank.get(other, -1) <= rank[module]:
                yield f"{source.relative_to(root)} includes launcher/{included}.h, above it"


def main():
    root = pathlib.Path(sys.argv[1])
    allowed = read_order(pathlib.Path(sys.argv[2]).read_text(encoding="utf-8"))
    found = list(climbing_includes(root, allowed)) + list(climbing_launcher_includes(root))
    for line in found:
        print(line)
    print(f"layering: {len(found)} include(s) that climb")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
