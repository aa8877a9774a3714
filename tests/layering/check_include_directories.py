"""Checks that the build's include directories themselves refuse an include that climbs:
from each launcher folder's include directories, as the build compiles that folder's
sources, every header of the folder itself compiles, a header of each folder below it
compiles, and a header of each folder above or beside it is not found:

    check_include_directories.py SOURCE_DIR LAYER_ORDER LAYER_INCLUDES COMPILER

LAYER_ORDER is the build's order of the folders (see check_includes.py); LAYER_INCLUDES a
line "folder: dir;dir..." each, the include directories of the folder's target. Each probe
is one #include "<folder>/<header>.h" compiled on its own with -fsyntax-only, so a folder's
own header that includes from above it fails too. Prints every probe whose outcome is not
the expected one and exits 1 if there is any."""

import concurrent.futures
import pathlib
import subprocess
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

import check_includes  # noqa: E402


def read_includes(text: str) -> dict[str, list[str]]:
    includes = {}
    for line in text.splitlines():
        if line.strip():
            folder, _, directories = line.partition(":")
            includes[folder.strip()] = [d for d in directories.strip().split(";") if d]
    return includes


def probe(compiler, directories, header, scratch):
    """Whether #include "<header>" compiles, and the compiler's messages."""
    source = scratch / (header.replace("/", "_") + ".cpp")
    source.write_text(f'#include "{header}"\n', encoding="utf-8")
    command = [compiler, "-std=c++20", "-fsyntax-only"]
    command += [f"-I{directory}" for directory in directories]
    done = subprocess.run(command + [str(source)], cwd=scratch, capture_output=True, text=True)
    return done.returncode == 0, done.stderr


def main():
    root, order_file, includes_file, compiler = sys.argv[1:5]
    root = pathlib.Path(root)
    allowed = check_includes.read_order(pathlib.Path(order_file).read_text(encoding="utf-8"))
    includes = read_includes(pathlib.Path(includes_file).read_text(encoding="utf-8"))
    headers = {folder: [f"{folder}/{header.name}" for header in sorted((root / folder).glob("*.h"))]
               for folder in allowed}
    # (folder, header, whether the folder may include it): its own headers, and the first
    # header of every other folder.
    cases = []
    for folder in allowed:
        cases += [(folder, header, True) for header in headers[folder]]
        cases += [(folder, headers[other][0], other in allowed[folder])
                  for other in allowed if other != folder]
    found = []
    with tempfile.TemporaryDirectory() as scratch:
        # A directory of probes for each folder, outside the tree, so that no include is found
        # beside the probe.
        for folder in allowed:
            pathlib.Path(scratch, folder).mkdir()

        def run(case):
            folder, header, _ = case
            return probe(compiler, includes[folder], header, pathlib.Path(scratch, folder))

        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            outcomes = list(pool.map(run, cases))
    for (folder, header, visible), (compiled, messages) in zip(cases, outcomes):
        if visible and not compiled:
            found.append(f"{header} does not compile from {folder}/'s include directories:\n"
                         f"{messages}")
        elif not visible and compiled:
            found.append(f"{folder}/ can include {header}, which does not lie below it")
        elif not visible and header not in messages:
            found.append(f"{folder}/ failed on {header} for another reason:\n{messages}")
    for line in found:
        print(line)
    print(f"layering: {len(cases)} probes of {len(allowed)} include directories, "
          f"{len(found)} wrong")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
