"""Checks that C and C++ sources are laid out as .clang-format says:

    check_format.py SOURCE_DIR [FILE...]

Without FILE, every C and C++ file that git tracks below SOURCE_DIR (third_party/ is not
tracked). Prints each file that clang-format would change, with the first lines it would
change, and exits 1 if there is any; 2 when clang-format is missing."""

import shutil
import subprocess
import sys
from pathlib import Path

SUFFIXES = (".c", ".cpp", ".h")


def tracked_sources(root: Path) -> list[Path]:
    listed = subprocess.run(["git", "ls-files", "-z", *(f"*{s}" for s in SUFFIXES)], cwd=root,
                            capture_output=True, check=True).stdout
    return [root / name for name in listed.decode().split("\0") if name]


def differences(clang_format: str, style: Path, source: Path) -> list[str]:
    """The lines of `diff` between the file and its formatted form (empty when they agree)."""
    formatted = subprocess.run([clang_format, f"--style=file:{style}", str(source)],
                               capture_output=True, check=True).stdout
    if formatted == source.read_bytes():
        return []
    done = subprocess.run(["diff", "-u", str(source), "-"], input=formatted,
                          capture_output=True)
    return done.stdout.decode(errors="replace").splitlines()[2:]


def main() -> int:
    root = Path(sys.argv[1]).resolve()
    clang_format = shutil.which("clang-format")
    if clang_format is None:
        print("format: clang-format is missing (scripts/setup installs it)")
        return 2
    sources = [Path(name).resolve() for name in sys.argv[2:]] or tracked_sources(root)
    unformatted = 0
    for source in sources:
        lines = differences(clang_format, root / ".clang-format", source)
        if lines:
            unformatted += 1
            print(f"{source.relative_to(root) if source.is_relative_to(root) else source}:")
            print("\n".join("  " + line for line in lines[:12]))
    print(f"format: {unformatted} of {len(sources)} file(s) differ from .clang-format")
    return 1 if unformatted else 0


if __name__ == "__main__":
    sys.exit(main())
