"""Checks that the manifest and the README name the oldest Windows the build compiles for:

    windows_floor.py FLOOR MANIFEST README

FLOOR is the build's _WIN32_WINNT (0x0601). The manifest must declare exactly the releases
from the floor on, and the README must name the floor's release as the oldest. Prints every
disagreement and exits 1 if there is any."""

import re
import sys
import xml.etree.ElementTree as ElementTree

# Each release the manifest can name: its _WIN32_WINNT, its name and its supportedOS id.
RELEASES = [
    (0x0600, "Windows Vista", "{e2011457-1546-43c5-a5fe-008deee3d3f0}"),
    (0x0601, "Windows 7", "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}"),
    (0x0602, "Windows 8", "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}"),
    (0x0603, "Windows 8.1", "{1f676c76-80e1-4239-95bb-83d0f6d0da78}"),
    (0x0A00, "Windows 10", "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"),
]
COMPATIBILITY = "{urn:schemas-microsoft-com:compatibility.v1}supportedOS"


def disagreements(floor: int, manifest: str, readme: str):
    names = [name for version, name, _ in RELEASES if version == floor]
    if not names:
        yield f"the floor {floor:#06x} is no release the manifest can name"
        return
    expected = {guid for version, _, guid in RELEASES if version >= floor}
    listed = {e.get("Id") for e in ElementTree.fromstring(manifest).iter(COMPATIBILITY)}
    for version, name, guid in RELEASES:
        if guid in listed and guid not in expected:
            yield f"the manifest declares {name}, older than the floor"
        if guid in expected and guid not in listed:
            yield f"the manifest lacks {name}"
    if not re.search(rf"\b{re.escape(names[0])} or later\b", readme):
        yield f"the README does not name {names[0]} as the oldest (\"{names[0]} or later\")"
    for version, name, _ in RELEASES:
        if version < floor and re.search(rf"\b{re.escape(name)}\b", readme):
            yield f"the README speaks of {name}, older than the floor"


def main() -> int:
    floor = int(sys.argv[1], 0)
    with open(sys.argv[2], encoding="utf-8") as manifest, \
            open(sys.argv[3], encoding="utf-8") as readme:
        found = list(disagreements(floor, manifest.read(), readme.read()))
    for line in found:
        print(line)
    print(f"windows floor {floor:#06x}: {len(found)} disagreement(s)")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
