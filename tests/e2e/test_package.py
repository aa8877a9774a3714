"""The Debian package as a user meets it: what it holds, one version everywhere, lintian,
Debian's modes under any umask, the man page, the unpacked onefile-pack packing an application
that runs under Wine, and a cross-built project (tests/consumer) that uses nothing but the
installed CMake package.

The package comes from the package preset (a Release build without sanitizers):
    cmake --preset package && cmake --build --preset package
Each test unpacks it with dpkg-deb -x into a root of its own, as a user's machine would hold
it below /.
"""

import gzip
import hashlib
import os
import re
import shutil
import subprocess
import sys
import time
from pathlib import Path

import harness
from harness import fixture

PACKAGE_BUILD = harness.BUILD / "package"
CONSUMER = harness.ROOT / "tests" / "consumer"

# What the package must hold (below usr/), beyond the examples' sources.
EXPECTED_FILES = [
    "bin/onefile-pack",
    "share/cmake/onefile/onefile-config-version.cmake",
    "share/cmake/onefile/onefile-config.cmake",
    "share/cmake/onefile/onefile-functions.cmake",
    "share/cmake/onefile/mingw-i686.cmake",
    "share/cmake/onefile/mingw-x86_64.cmake",
    "share/doc/onefile/changelog.gz",
    "share/doc/onefile/copyright",
    "share/doc/onefile/examples/hello/hello.c",
    "share/doc/onefile/examples/lua/app.c",
    "share/man/man1/onefile-pack.1.gz",
    "share/onefile/include/onefile/run_code.h",
    "share/onefile/onefile-launcher.exe",
    "share/onefile/onefile-launcher-x64.exe",
]
# The consumer project's toolchain file for the run's architecture, and the package's own.
CONSUMER_TOOLCHAIN = {"x86": "toolchain.cmake", "x64": "toolchain-x86_64.cmake"}[harness.ARCH.tag]
PACKAGE_TOOLCHAIN = {"x86": "mingw-i686.cmake", "x64": "mingw-x86_64.cmake"}[harness.ARCH.tag]


def deb() -> Path:
    found = sorted(PACKAGE_BUILD.glob("onefile_*_amd64.deb"))
    if len(found) != 1:
        raise harness.HarnessError(
            f"build/package holds {len(found)} packages, not one: build it with "
            "`cmake --preset package && cmake --build --preset package`")
    return found[0]


def run(command: list, **options) -> subprocess.CompletedProcess:
    result = subprocess.run([str(part) for part in command], capture_output=True, text=True,
                            timeout=600, **options)
    if result.returncode != 0:
        raise AssertionError(f"{' '.join(map(str, command))} ended with {result.returncode}:\n"
                             f"{result.stdout}{result.stderr}")
    return result


def files_below(root: Path) -> list[str]:
    return sorted(str(p.relative_to(root)) for p in root.rglob("*") if not p.is_dir())


# lintian's tags for a mode other than Debian's (0755 directories and programs, 0644 files):
# such a mode came from somewhere else, the builder's umask above all.
MODE_TAGS = ("non-standard-dir-perm", "non-standard-file-perm", "non-standard-executable-perm",
             "control-file-has-bad-permissions")


def lintian_tags(package: Path) -> tuple[list[str], subprocess.CompletedProcess]:
    result = subprocess.run(["lintian", "--tag-display-limit", "0", "--info", str(package)],
                            capture_output=True, text=True, timeout=600)
    return [line for line in result.stdout.splitlines() if re.match(r"^[EWIXPO]: ", line)], result


def mode_tags(tags: list[str]) -> list[str]:
    return [tag for tag in tags if any(f": {name} " in tag for name in MODE_TAGS)]


def modes(package: Path) -> list[tuple[str, str]]:
    """(mode, path) of each entry of the package's data, as dpkg-deb -c lists them."""
    listing = run(["dpkg-deb", "-c", package]).stdout.splitlines()
    return [(line.split()[0], line.split()[-1]) for line in listing]


def debian_mode(path: str) -> str:
    if path.endswith("/"):
        return "drwxr-xr-x"
    return "-rwxr-xr-x" if path == "./usr/bin/onefile-pack" else "-rw-r--r--"


def ar_members(package: Path) -> dict[str, str]:
    """The SHA-256 of each member of the package's ar archive, by name."""
    names = run(["ar", "t", package]).stdout.split()
    return {name: hashlib.sha256(subprocess.run(["ar", "p", str(package), name],
                                                capture_output=True, check=True).stdout).hexdigest()
            for name in names}


class DebianPackage(harness.WineTestCase):
    def unpack(self) -> Path:
        root = self.work / "root"
        run(["dpkg-deb", "-x", deb(), root])
        return root / "usr"

    def test_holds_the_tool_stub_header_cmake_package_man_page_and_examples(self):
        usr = self.unpack()
        files = files_below(usr)
        self.assertEqual([], [f for f in EXPECTED_FILES if f not in files])
        self.assertEqual(harness.stub().read_bytes(),
                         (usr / "share/onefile" / harness.ARCH.stub_name).read_bytes())
        # Dependencies come from dpkg-shlibdeps: the libraries onefile-pack links to.
        depends = run(["dpkg-deb", "-f", deb(), "Depends"]).stdout
        for library in ("libc6", "libstdc++6", "libzstd1"):
            self.assertRegex(depends, rf"\b{re.escape(library)} \(>= ", depends)
        # What a user needs to build program DLLs, and to try the executables.
        self.assertEqual("gcc-mingw-w64-i686, gcc-mingw-w64-x86-64\n",
                         run(["dpkg-deb", "-f", deb(), "Recommends"]).stdout)
        self.assertEqual("wine, cmake\n", run(["dpkg-deb", "-f", deb(), "Suggests"]).stdout)

    def test_the_package_preset_without_a_stub_fails_at_configure_with_the_way_out(self):
        # A fresh clone has no stubs; the package preset must say so before it builds anything
        # (scripts/test itself makes the package with scripts/package, as a fresh clone would).
        for variable, workflow in (("ONEFILE_STUB", "win32"), ("ONEFILE_STUB_X64", "win64")):
            with self.subTest(variable=variable):
                missing = self.work / f"{workflow}/onefile-launcher.exe"
                result = subprocess.run(
                    ["cmake", "--preset", "package", "-B", self.work / f"build-{workflow}",
                     f"-D{variable}={missing}"], cwd=harness.ROOT, capture_output=True,
                    text=True, timeout=600)
                self.assertNotEqual(0, result.returncode, result.stdout)
                self.assertIn(f'{variable}: no launcher stub at "{missing}"; build it first with '
                              f"`cmake --workflow --preset {workflow}`, or make the whole package "
                              "with scripts/package", " ".join(result.stderr.split()))
                self.assertFalse((self.work / f"build-{workflow}/build.ninja").exists())

    def test_one_version_for_the_package_the_tool_and_the_cmake_package(self):
        usr = self.unpack()
        package_version = run(["dpkg-deb", "-f", deb(), "Version"]).stdout.strip()
        self.assertEqual(f"onefile_{package_version}_amd64.deb", deb().name)
        tool_version = run([usr / "bin/onefile-pack", "--version"]).stdout
        self.assertEqual(f"onefile-pack {package_version}\n", tool_version)
        version_file = (usr / "share/cmake/onefile/onefile-config-version.cmake").read_text()
        self.assertIn(f'set(PACKAGE_VERSION "{package_version}")', version_file)
        changelog = gzip.decompress((usr / "share/doc/onefile/changelog.gz").read_bytes())
        self.assertTrue(changelog.startswith(f"onefile ({package_version})".encode()), changelog)

    def test_unpacked_tool_finds_its_stub_and_packs_an_application_that_runs(self):
        usr = self.unpack()
        app = harness.make_app(self.work / "app", {"probe.dll": fixture("probe.dll"),
                                                   "data/a.txt": b"a"})
        exe = self.work / "probe.exe"
        run([usr / "bin/onefile-pack", "-q", "--main", "probe.dll", "-o", exe, app])
        result = self.launch(exe, ["echo", "packed by the package", "exit", "9"])
        self.assertEnding(result, 9, b"packed by the package\n")
        self.assertEqual([], self.left_in_temp())

    def test_lintian_reports_no_error_and_no_mode_of_its_own(self):
        tags, result = lintian_tags(deb())
        for tag in tags:
            harness.note(f"lintian: {tag}")
        self.assertEqual([], [tag for tag in tags if tag.startswith("E: ")], result.stdout)
        self.assertEqual([], mode_tags(tags))
        # Non-zero means errors or a lintian failure; both must show above.
        self.assertEqual(0, result.returncode, result.stdout + result.stderr)

    def test_modes_and_bytes_do_not_follow_the_builders_umask(self):
        # CPack again from the package build, under each umask, with the timestamps fixed so
        # that the packages can be compared byte for byte.
        packages = {}
        for umask in (0o022, 0o002, 0o077):
            out = self.work / f"umask-{umask:03o}"
            run(["cpack", "--config", PACKAGE_BUILD / "CPackConfig.cmake", "-B", out],
                umask=umask, env={**os.environ, "SOURCE_DATE_EPOCH": "1700000000"})
            packages[umask] = out / deb().name
        for umask, package in packages.items():
            with self.subTest(umask=f"{umask:03o}"):
                tags, _ = lintian_tags(package)
                self.assertEqual([], mode_tags(tags))
                self.assertEqual([], [(mode, path) for mode, path in modes(package)
                                      if mode != debian_mode(path)])
                self.assertEqual(modes(packages[0o022]), modes(package))
                # The archive's members, byte for byte; the ar headers around them carry the
                # modes the members had on disk, which neither dpkg nor lintian reads.
                self.assertEqual(ar_members(packages[0o022]), ar_members(package))

    def test_man_page_renders_without_warnings(self):
        usr = self.unpack()
        result = subprocess.run(["man", "--warnings", "-l", usr / "share/man/man1/onefile-pack.1.gz"],
                                capture_output=True, text=True, timeout=60,
                                env={"PATH": "/usr/bin:/bin", "MANWIDTH": "80",
                                     "LC_ALL": "C.UTF-8", "MANPAGER": "cat", "PAGER": "cat"})
        self.assertEqual((0, ""), (result.returncode, result.stderr))
        for heading in ("NAME", "SYNOPSIS", "OPTIONS", "FILES", "EXAMPLES"):
            self.assertRegex(result.stdout, rf"(?m)^{heading}$")
        self.assertIn("--main PROGRAM_DLL", result.stdout)

    def test_install_tree_holds_what_the_package_holds(self):
        usr = self.unpack()
        prefix = self.work / "prefix"
        run(["cmake", "--install", PACKAGE_BUILD, "--prefix", prefix])
        self.assertEqual(files_below(usr), files_below(prefix))
        for name in files_below(usr):
            if name != "bin/onefile-pack":  # the package's copy is stripped
                self.assertEqual((usr / name).read_bytes(), (prefix / name).read_bytes(), name)


# Names below DIRECTORY that a glob or a CMake list could misread, beside others that must keep
# working; Windows holds each of them, so onefile-pack takes them. greet.dll shows message.txt.
ODD_NAMES = {
    "message.txt": "Hello from odd names!\n",
    "a;b.txt": "a semicolon\n",
    "open[.txt": "an opening bracket alone\n",
    "close].txt": "a closing bracket alone\n",
    "both [1].txt": "a pair of brackets\n",
    "it's $HOME #1 \u00e9.txt": "a quote, a dollar, a hash, blanks, non-ASCII\n",
    "sub;dir [2/deeper;one].txt": "below a directory of such a name\n",
}


def packed_files(pack_tool: Path, exe: Path, into: Path) -> dict[str, bytes]:
    run([pack_tool, "--extract", exe, into])
    return {name: (into / name).read_bytes() for name in harness.tree(into)
            if not name.endswith("/")}


class ConsumerProject(harness.WineTestCase):
    """tests/consumer, copied so that its inputs can change, against the unpacked package."""

    def build(self, build_dir: Path) -> str:
        return run(["cmake", "--build", build_dir]).stdout

    def unpack_package(self) -> Path:
        root = self.work / "root"
        run(["dpkg-deb", "-x", deb(), root])
        return root

    def copy_consumer(self) -> Path:
        source = self.work / "consumer"
        shutil.copytree(CONSUMER, source)
        run([sys.executable, harness.ROOT / "examples/make_icon.py", source / "greeter.ico",
             "008000", "F0F0D8"])
        return source

    def configure(self, root: Path, source: Path, build_dir: Path, generator: str = "Ninja",
                  *definitions: str) -> None:
        make_program = shutil.which("ninja" if generator == "Ninja" else "make")
        run(["cmake", "-S", source, "-B", build_dir, "-G", generator,
             f"-DCMAKE_MAKE_PROGRAM={make_program}",
             f"-DCMAKE_TOOLCHAIN_FILE={source / CONSUMER_TOOLCHAIN}",
             f"-Donefile_DIR={root / 'usr/share/cmake/onefile'}", *definitions])

    def test_builds_a_packed_executable_that_runs_and_repacks_when_an_input_changes(self):
        root = self.unpack_package()
        source = self.copy_consumer()
        build_dir = self.work / "build"
        self.configure(root, source, build_dir)
        cache = (build_dir / "CMakeCache.txt").read_text()
        self.assertIn(f"ONEFILE_PACK_EXECUTABLE:FILEPATH={root / 'usr/bin/onefile-pack'}\n", cache)
        self.build(build_dir)
        exe = build_dir / "greeter.exe"

        result = self.launch(exe, ["a", "b"])
        self.assertEqual((2, b""), (result.exit_code, result.stderr), str(result))
        self.assertEqual(
            "greet: Hello from the consumer project!\n"
            f"greet: executable directory {harness.to_windows(build_dir)}\n",
            result.stdout.decode().replace("\r\n", "\n"))
        listing = run([root / "usr/bin/onefile-pack", "--list", exe]).stdout
        self.assertEqual(["greet.dll", "message.txt", "notes.txt"],
                         re.findall(r"(?m)^ +\d+  (\S+)", listing))
        # ICON, VERSION and OPTIONS reached onefile-pack.
        self.assertIn(": 16x16 32-bit, 32x32 32-bit, 48x48 32-bit, 256x256 32-bit\n", listing)
        self.assertIn("    file version 2.5.1.0, product version 2.5.1.0\n", listing)
        self.assertIn("    ProductName: Greeter\n", listing)
        self.assertIn(f"\narchitecture: {harness.ARCH.name}\n", listing)
        self.assertNotIn("subsystem: console", listing)

        with self.subTest("CONSOLE and the identity keywords reached onefile-pack"):
            console = build_dir / "greeter_console.exe"
            listing = run([root / "usr/bin/onefile-pack", "--list", console]).stdout
            for line in ("    file version 0.9.0.0, product version 0.9.0.0\n",
                         "    ProductName: Greeter CLI\n",
                         "    FileDescription: The greeter, for consoles\n",
                         "    CompanyName: Acme Ltd\n", "    LegalCopyright: (c) 2026 Acme Ltd\n",
                         "    Comments: built by CMake\n", "    InternalName: greeter-cli\n",
                         "\nsubsystem: console\n"):
                self.assertIn(line, listing)
            result = self.launch(console)
            self.assertEqual(0, result.exit_code, str(result))
            self.assertTrue(result.stdout.startswith(b"greet: Hello from the consumer project!"),
                            str(result))

        with self.subTest("nothing changed: nothing is packed"):
            self.assertIn("no work to do", self.build(build_dir))

        with self.subTest("a changed file of DIRECTORY"):
            time.sleep(1.1)  # a new modification time, whatever the file system's resolution
            (source / "data/message.txt").write_text("Changed!\n")
            self.build(build_dir)
            result = self.launch(exe)
            self.assertTrue(result.stdout.startswith(b"greet: Changed!\r\n"), str(result))

        with self.subTest("a new file in DIRECTORY"):
            (source / "data/more/new.txt").parent.mkdir()
            (source / "data/more/new.txt").write_text("new\n")
            self.build(build_dir)
            listing = run([root / "usr/bin/onefile-pack", "--list", exe]).stdout
            self.assertIn("  more\\new.txt\n", listing)

    def test_every_change_of_the_files_repacks_with_either_generator(self):
        root = self.unpack_package()
        pack_tool = root / "usr/bin/onefile-pack"
        source = self.copy_consumer()
        data = source / "data"
        cmake_lists = source / "CMakeLists.txt"
        original_lists = cmake_lists.read_text()

        def write(path: Path, text: str) -> None:
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)
            os.utime(path, (0, 0))  # older than the executable: only the listing can tell

        def set_files(files: str) -> None:
            cmake_lists.write_text(original_lists.replace("FILES notes.txt", f"FILES {files}"))

        # Each change, then what greeter.exe holds besides greet.dll and message.txt.
        changes = [
            ("a file added", lambda: write(data / "extra.txt", "x\n"), ["extra.txt", "notes.txt"]),
            ("that file removed", lambda: (data / "extra.txt").unlink(), ["notes.txt"]),
            ("a directory added", lambda: write(data / "sub/a.txt", "a\n"),
             ["notes.txt", "sub\\a.txt"]),
            ("a file renamed", lambda: (data / "sub/a.txt").rename(data / "sub/b.txt"),
             ["notes.txt", "sub\\b.txt"]),
            ("a directory renamed", lambda: (data / "sub").rename(data / "other"),
             ["notes.txt", "other\\b.txt"]),
            ("a directory removed", lambda: shutil.rmtree(data / "other"), ["notes.txt"]),
            ("a file added to FILES",
             lambda: (write(source / "more.txt", "more\n"), set_files("notes.txt more.txt")),
             ["more.txt", "notes.txt"]),
            ("a file taken out of FILES", lambda: set_files("more.txt"), ["more.txt"]),
            ("an option changed",
             lambda: cmake_lists.write_text(cmake_lists.read_text().replace(
                 "OPTIONS --level 3 --product Greeter", "OPTIONS --level 4 --product Greeter")),
             ["more.txt"]),
        ]
        for generator in ("Ninja", "Unix Makefiles"):
            cmake_lists.write_text(original_lists)
            build_dir = self.work / f"build-{generator.replace(' ', '-')}"
            self.configure(root, source, build_dir, generator)
            self.build(build_dir)
            for what, change, expected in changes:
                with self.subTest(generator=generator, change=what):
                    change()
                    self.assertIn("Packing greeter.exe", self.build(build_dir))
                    listing = run([pack_tool, "--list", build_dir / "greeter.exe"]).stdout
                    self.assertEqual(["greet.dll", *sorted(expected + ["message.txt"])],
                                     re.findall(r"(?m)^ +\d+  (\S+)", listing))
                    self.assertNotIn("Packing greeter.exe", self.build(build_dir))

    def test_any_name_below_directory_is_packed_and_repacked_when_it_changes(self):
        root = self.unpack_package()
        pack_tool = root / "usr/bin/onefile-pack"
        source = self.copy_consumer()
        # DIRECTORY's own name: plain, with a glob's wildcards, with a ";" and a lone bracket.
        directory_names = ["names", "names [1]*?", "names;[2"]
        cases = [(generator, directory_name) for generator in ("Ninja", "Unix Makefiles")
                 for directory_name in directory_names]
        for number, (generator, directory_name) in enumerate(cases):
            with self.subTest(generator=generator, directory=directory_name):
                tree = source / str(number) / directory_name
                for name, text in ODD_NAMES.items():
                    (tree / name).parent.mkdir(parents=True, exist_ok=True)
                    (tree / name).write_text(text)
                build_dir = self.work / f"build-{number}"
                self.configure(root, source, build_dir, generator,
                               f"-DODD_NAMES_DIRECTORY:STRING={tree}")
                self.build(build_dir)
                exe = build_dir / "odd_names.exe"
                expected = {name: text.encode() for name, text in ODD_NAMES.items()}
                expected["greet.dll"] = (build_dir / "greet.dll").read_bytes()
                self.assertEqual(expected, packed_files(pack_tool, exe, self.new_dir("first")))
                self.assertNotIn("Packing odd_names.exe", self.build(build_dir))

                for name in ODD_NAMES:
                    time.sleep(1.1)  # a new modification time, whatever the file system's
                    (tree / name).write_text(f"{name} changed\n")
                    expected[name] = f"{name} changed\n".encode()
                    self.assertIn("Packing odd_names.exe", self.build(build_dir), name)
                    self.assertEqual(expected,
                                     packed_files(pack_tool, exe, self.new_dir("changed")), name)

                # A file removed or added configures again and repacks, even when the file
                # that comes is older than the executable.
                (tree / "a;b.txt").unlink()
                del expected["a;b.txt"]
                self.assertIn("Packing odd_names.exe", self.build(build_dir))
                self.assertEqual(expected, packed_files(pack_tool, exe, self.new_dir("removed")))
                (tree / "new;[.txt").write_text("new\n")
                os.utime(tree / "new;[.txt", (0, 0))
                expected["new;[.txt"] = b"new\n"
                self.assertIn("Packing odd_names.exe", self.build(build_dir))
                self.assertEqual(expected, packed_files(pack_tool, exe, self.new_dir("added")))

                result = self.launch(exe)
                self.assertEqual((0, b"greet: message.txt changed\r\n"),
                                 (result.exit_code, result.stdout.split(b"greet: executable")[0]),
                                 str(result))

    def test_a_name_that_a_list_breaks_is_refused_in_files_at_configure_time(self):
        root = self.unpack_package()
        source = self.copy_consumer()
        for number, name in enumerate(["a;b.txt", "open[.txt", "close].txt"]):
            with self.subTest(name=name):
                (source / name).write_text("x\n")
                result = subprocess.run(
                    ["cmake", "-S", source, "-B", self.work / f"build-{number}", "-G", "Ninja",
                     f"-DCMAKE_MAKE_PROGRAM={shutil.which('ninja')}",
                     f"-DCMAKE_TOOLCHAIN_FILE={source / CONSUMER_TOOLCHAIN}",
                     f"-Donefile_DIR={root / 'usr/share/cmake/onefile'}",
                     f"-DODD_NAMES_FILE:STRING={source / name}"], capture_output=True, text=True,
                    timeout=600)
                self.assertNotEqual(0, result.returncode, result.stdout)
                self.assertIn(f'onefile_add_executable(odd_file): "{source / name}": a ";" or an '
                              "unpaired bracket", " ".join(result.stderr.split()))

    def test_the_packages_toolchain_file_builds_it_for_its_architecture(self):
        root = self.work / "root"
        run(["dpkg-deb", "-x", deb(), root])
        source = self.work / "consumer"
        shutil.copytree(CONSUMER, source)
        run([sys.executable, harness.ROOT / "examples/make_icon.py", source / "greeter.ico",
             "008000", "F0F0D8"])
        build_dir = self.work / "build"
        cmake_dir = root / "usr/share/cmake/onefile"
        run(["cmake", "-S", source, "-B", build_dir, "-G", "Ninja",
             f"-DCMAKE_TOOLCHAIN_FILE={cmake_dir / PACKAGE_TOOLCHAIN}",
             f"-Donefile_DIR={cmake_dir}"])
        self.build(build_dir)
        exe = build_dir / "greeter.exe"
        listing = run([root / "usr/bin/onefile-pack", "--list", exe]).stdout
        self.assertIn(f"\narchitecture: {harness.ARCH.name}\n", listing)
        result = self.launch(exe, ["a", "b"])
        self.assertEqual((2, b""), (result.exit_code, result.stderr), str(result))
        self.assertTrue(result.stdout.startswith(b"greet: Hello from the consumer project!"),
                        str(result))


def readme_cmake_example() -> tuple[list[str], dict[str, str], list[str]]:
    """The README's CMake example from an empty directory: its shell lines that make the
    sources, its files by name, and its commands for this run's architecture."""
    section = (harness.ROOT / "README.md").read_text().split("## Packing from CMake")[1]
    section = section.split("\n## ")[0].split("From an empty directory")[1]
    blocks = re.findall(r"\n((?:    \S.*\n)+)", section)
    setup = [line.strip() for line in blocks[0].splitlines()]
    files = dict(re.findall(r"`([\w.]+)`:\n\n```\w+\n(.*?)```", section, re.S))
    build_dir = "build64" if harness.ARCH.tag == "x64" else "build"
    commands = [line.strip() for line in blocks[1].splitlines()
                if line.split()[1:3] == ["-B", build_dir] or line.split()[1:] == ["--build", build_dir]]
    return setup, files, commands


class FromTheInstalledPackage(harness.WineTestCase):
    """What a user builds with nothing but the package: the README's example, as it stands,
    and the examples the package ships."""

    def unpack_package(self) -> Path:
        root = self.work / "root"
        run(["dpkg-deb", "-x", deb(), root])
        return root

    def test_the_readmes_cmake_example_builds_from_an_empty_directory(self):
        root = self.unpack_package()
        setup, files, commands = readme_cmake_example()
        self.assertEqual(["CMakeLists.txt", "app.c"], sorted(files))
        self.assertEqual(2, len(commands), commands)
        run(["bash", "-ec", "\n".join(setup)], cwd=self.work)
        project = self.work / "myapp"
        for name, text in files.items():
            (project / name).write_text(text)
        # Only the prefix differs from the README: the package is unpacked, not installed.
        for command in commands:
            run(["bash", "-ec", command.replace("/usr/share/", f"{root}/usr/share/")], cwd=project)
        build_dir = project / ("build64" if harness.ARCH.tag == "x64" else "build")
        exe = build_dir / "myapp.exe"
        listing = run([root / "usr/bin/onefile-pack", "--list", exe]).stdout
        self.assertEqual(["app.dll", "README.txt", "greeting.txt"],
                         re.findall(r"(?m)^ +\d+  (\S+)", listing))
        self.assertIn(f"\narchitecture: {harness.ARCH.name}\n", listing)
        self.assertIn("\nsubsystem: console\n", listing)
        result = self.launch(exe)
        self.assertEqual((0, b"Hello from myapp\n"),
                         (result.exit_code, result.stdout.replace(b"\r\n", b"\n")), str(result))

    def test_the_shipped_examples_build_as_they_are(self):
        root = self.unpack_package()
        examples = self.work / "examples"
        shutil.copytree(root / "usr/share/doc/onefile/examples", examples)
        toolchain = root / "usr/share/cmake/onefile" / PACKAGE_TOOLCHAIN
        # Each example, what its executable holds, and the only setting it may need.
        cases = [
            ("hello", ["hello.dll", "greeting.dll", "message.txt"], []),
            ("gui", ["gui.dll", "picture.bmp"], []),
            ("lua", ["app.dll", "lua54.dll", "main.lua",
                     *(str(path.relative_to(examples / "lua")).replace("/", "\\")
                       for folder in ("lib", "data") for path in (examples / "lua" / folder).rglob("*")
                       if path.is_file())],
             [f"-DLUA_SOURCE_DIR={harness.ROOT / 'third_party/lua/src'}"]),
        ]
        for name, expected, settings in cases:
            with self.subTest(example=name):
                build_dir = self.work / f"build-{name}"
                run(["cmake", "-S", examples / name, "-B", build_dir,
                     f"-DCMAKE_TOOLCHAIN_FILE={toolchain}", *settings])
                run(["cmake", "--build", build_dir])
                listing = run([root / "usr/bin/onefile-pack", "--list", build_dir / f"{name}.exe"]).stdout
                self.assertEqual(expected[:1] + sorted(expected[1:]),
                                 re.findall(r"(?m)^ +\d+  (\S+)", listing))
                self.assertIn(f"\narchitecture: {harness.ARCH.name}\n", listing)
        result = self.launch(self.work / "build-hello/hello.exe")
        self.assertEqual(0, result.exit_code, str(result))
        self.assertIn(b"Hello, packaged world, from greeting.dll!", result.stdout)
