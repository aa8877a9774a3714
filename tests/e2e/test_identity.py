"""The executable as the user's application: an icon, version information, a manifest and
the console subsystem written by onefile-pack, read back from both sides. On Linux Debian's
icoutils (wrestool, icotool) extract the icon group, every image, the version information
and the manifest; under Wine resource-info.exe asks Windows itself (GetFileVersionInfoW,
VerQueryValueW, ExtractIconExW, LoadImageW). A console executable runs under cmd and in a
console of its own; and with all of it the executable runs exactly as one without.
"""

import json
import os
import pty
import re
import select
import struct
import subprocess
import time
import zlib
from pathlib import Path

import harness
from harness import fixture, to_windows, tool

# The centre colour of each image of the test icon, so that a drawn icon tells which image
# the system chose.
ICON_COLOURS = {16: (255, 0, 0), 32: (0, 255, 0), 48: (0, 0, 255), 256: (255, 255, 0)}

VERSION_OPTIONS = ["--file-version", "3.1.4", "--product", "Probe Suite", "--company", "Acme Ltd",
                   "--description", "Probe für Tests", "--copyright", "© 2026 Acme",
                   "--version-string", "Comments=a comment", "--version-string",
                   "InternalName=probe-internal"]
EXPECTED_STRINGS = {
    "CompanyName": "Acme Ltd", "FileDescription": "Probe für Tests", "FileVersion": "3.1.4",
    "InternalName": "probe-internal", "LegalCopyright": "© 2026 Acme",
    "OriginalFilename": "identity.exe", "ProductName": "Probe Suite", "ProductVersion": "3.1.4",
    "Comments": "a comment"}


def png(size: int, centre: tuple[int, int, int]) -> bytes:
    """A square RGBA PNG: the centre colour inside a two-colour frame (so that icotool keeps
    colours rather than a two-entry palette)."""
    rows = []
    for y in range(size):
        row = bytearray(b"\0")
        for x in range(size):
            edge = min(x, y, size - 1 - x, size - 1 - y)
            colour = (255, 255, 255) if edge == 0 else (0, 0, 0) if edge == 1 else centre
            row += bytes(colour) + b"\xff"
        rows.append(bytes(row))

    def chunk(kind: bytes, data: bytes) -> bytes:
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(b"".join(rows))) + chunk(b"IEND", b""))


def make_icon(directory: Path) -> Path:
    """An icon file made by icotool: 16, 32 and 48 px as bitmaps, 256 px as PNG."""
    directory.mkdir(parents=True, exist_ok=True)
    images = []
    for size, colour in ICON_COLOURS.items():
        path = directory / f"{size}.png"
        path.write_bytes(png(size, colour))
        images.append(path)
    icon = directory / "test.ico"
    subprocess.run(["icotool", "-c", "-o", icon, *images[:3], "-r", images[3]], check=True,
                   capture_output=True)
    return icon


def icon_images(icon: bytes) -> list[tuple[bytes, bytes]]:
    """(the 12 bytes of the directory entry before its offset, the image) of each image."""
    count = struct.unpack_from("<H", icon, 4)[0]
    found = []
    for i in range(count):
        entry = icon[6 + 16 * i:6 + 16 * i + 16]
        size, offset = struct.unpack_from("<II", entry, 8)
        found.append((entry[:12], icon[offset:offset + size]))
    return found


def parse_version_info(data: bytes) -> tuple[tuple[int, ...], tuple[int, ...], dict]:
    """(file version, product version, strings) of a VS_VERSIONINFO, read here on its own
    terms: blocks of length, value length, type, key, value and children on 4-byte steps."""
    def block(at: int):
        length, value_length, kind = struct.unpack_from("<HHH", data, at)
        end_key = at + 6
        while data[end_key:end_key + 2] != b"\0\0":
            end_key += 2
        key = data[at + 6:end_key].decode("utf-16-le")
        value_at = (end_key + 2 + 3) & ~3
        return key, value_length, kind, value_at, at + length

    def children(start: int, end: int):
        at = (start + 3) & ~3
        while at < end:
            child = block(at)
            yield child
            at = (child[4] + 3) & ~3

    key, value_length, _, value_at, end = block(0)
    assert key == "VS_VERSION_INFO" and value_length == 52, key
    fixed = struct.unpack_from("<13I", data, value_at)
    assert fixed[0] == 0xFEEF04BD
    split = lambda high, low: (high >> 16, high & 0xFFFF, low >> 16, low & 0xFFFF)
    strings = {}
    for info in children(value_at + 52, end):
        if info[0] != "StringFileInfo":
            continue
        for table in children(info[3], info[4]):
            assert table[0] == "040904B0", table[0]
            for item in children(table[3], table[4]):
                raw = data[item[3]:item[3] + 2 * item[1]]
                strings[item[0]] = raw.decode("utf-16-le").rstrip("\0")
    return split(fixed[2], fixed[3]), split(fixed[4], fixed[5]), strings


def pe_checksum(image: bytes) -> int:
    checksum_at = struct.unpack_from("<I", image, 0x3C)[0] + 24 + 64
    data = image[:checksum_at] + b"\0\0\0\0" + image[checksum_at + 4:]
    if len(data) % 2:
        data += b"\0"
    total = 0
    for (word,) in struct.iter_unpack("<H", data):
        total += word
        total = (total & 0xFFFF) + (total >> 16)
    return total + len(image)


def optional_header(image: bytes) -> int:
    return struct.unpack_from("<I", image, 0x3C)[0] + 24


def data_directories_at(image: bytes) -> int:
    """In the optional header: PE32+ (magic 0x20B) has 8-byte fields from the image base on."""
    magic = struct.unpack_from("<H", image, optional_header(image))[0]
    return 112 if magic == 0x20B else 96


def wrestool(*args) -> bytes:
    done = subprocess.run(["wrestool", *map(str, args)], capture_output=True, check=True)
    return done.stdout


class IdentityTestCase(harness.WineTestCase):
    def probe_app(self) -> Path:
        return harness.make_app(self.new_dir("app"), {"probe.dll": fixture("probe.dll"),
                                                      "data/x.txt": b"identity"})

    def packed_with_everything(self, extra=()) -> tuple[Path, Path]:
        icon = make_icon(self.work / "icon")
        exe = harness.pack(self.probe_app(), "probe.dll", self.work / "identity.exe",
                           ["--icon", icon, *VERSION_OPTIONS, *extra])
        return exe, icon


class ReadBackOnLinux(IdentityTestCase):
    def test_icoutils_read_back_the_icon_group_every_image_the_version_and_the_manifest(self):
        exe, icon = self.packed_with_everything(["--execution-level", "requireAdministrator"])
        icon_bytes = icon.read_bytes()
        images = icon_images(icon_bytes)
        self.assertEqual(4, len(images))
        self.assertTrue(images[3][1].startswith(b"\x89PNG"), "256 px stays PNG")

        # The group as a whole: wrestool rebuilds an icon file from it and the images it names.
        rebuilt = wrestool("-x", "-t", "14", "-n", "1", exe)
        self.assertEqual(icon_bytes, rebuilt[:len(icon_bytes)])
        self.assertEqual(b"\0" * (len(rebuilt) - len(icon_bytes)), rebuilt[len(icon_bytes):])
        group = wrestool("-x", "--raw", "-t", "14", "-n", "1", exe)
        self.assertEqual(icon_bytes[:6], group[:6])
        for number, (entry, image) in enumerate(images, start=1):
            with self.subTest(image=number):
                self.assertEqual(image, wrestool("-x", "--raw", "-t", "3", "-n", number, exe))
                self.assertEqual(entry + struct.pack("<H", number),
                                 group[6 + 14 * (number - 1):6 + 14 * number])
        (self.work / "rebuilt.ico").write_bytes(rebuilt)
        listed = subprocess.run(["icotool", "-l", self.work / "rebuilt.ico"], capture_output=True,
                                check=True).stdout.decode()
        self.assertEqual(["16", "32", "48", "256"], re.findall(r"--width=(\d+)", listed))

        version = wrestool("-x", "--raw", "-t", "16", "-n", "1", exe)
        file_version, product_version, strings = parse_version_info(version)
        self.assertEqual(((3, 1, 4, 0), (3, 1, 4, 0)), (file_version, product_version))
        self.assertEqual(EXPECTED_STRINGS, strings)

        # The stub's manifest with the one attribute changed, every other byte kept.
        stub_manifest = wrestool("-x", "--raw", "-t", "24", "-n", "1", harness.stub())
        self.assertIn(b'level="asInvoker"', stub_manifest)
        self.assertEqual(stub_manifest.replace(b'level="asInvoker"', b'level="requireAdministrator"'),
                         wrestool("-x", "--raw", "-t", "24", "-n", "1", exe))
        types = wrestool("-l", exe).decode()
        self.assertEqual(["3"] * 4 + ["14", "16", "24"], re.findall(r"--type=(\d+)", types))

    def test_the_image_stays_sound_deterministic_and_signable(self):
        exe, _ = self.packed_with_everything(["--console"])
        image = exe.read_bytes()
        optional = optional_header(image)
        self.assertEqual(pe_checksum(image), struct.unpack_from("<I", image, optional + 64)[0])
        self.assertEqual(3, struct.unpack_from("<H", image, optional + 68)[0], "console")
        sections = {}
        pe = struct.unpack_from("<I", image, 0x3C)[0]
        count, optional_size = struct.unpack_from("<H12xH", image, pe + 6)
        for i in range(count):
            at = pe + 24 + optional_size + 40 * i
            name = image[at:at + 8].rstrip(b"\0").decode()
            sections[name] = struct.unpack_from("<IIII", image, at + 8)  # vsize, rva, raw size, raw at
        self.assertEqual([".rsrc", ".reloc", ".onefile"], list(sections)[-3:])
        directories = struct.unpack_from("<32I", image, optional + data_directories_at(image))
        self.assertEqual((sections[".rsrc"][1], sections[".rsrc"][0]), directories[4:6])
        self.assertEqual(sections[".reloc"][1], directories[10])
        payload = sections[".onefile"]
        self.assertEqual(0, payload[3] % 4096, "the payload starts on a page of the file")
        self.assertEqual(len(image), payload[3] + payload[2], "nothing after the last section")
        size_of_image = struct.unpack_from("<I", image, optional + 56)[0]
        self.assertEqual((payload[1] + payload[0] + 0xFFF) & ~0xFFF, size_of_image)
        # The relocations moved unchanged behind the bigger resource section.
        stub = harness.stub().read_bytes()
        self.assertIn(image[sections[".reloc"][3]:sections[".reloc"][3] + sections[".reloc"][0]],
                      stub)

        (self.work / "again").mkdir()
        again = harness.pack(self.probe_app(), "probe.dll", self.work / "again" / "identity.exe",
                             ["--icon", self.work / "icon" / "test.ico", *VERSION_OPTIONS,
                              "--console"])
        self.assertEqual(image, again.read_bytes(), "the same input gives the same bytes")

        if True:  # scripts/setup installs openssl and osslsigncode
            key, cert, signed = self.work / "key.pem", self.work / "cert.pem", self.work / "s.exe"
            subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                            key, "-out", cert, "-days", "2", "-subj", "/CN=Onefile Identity"],
                           check=True, capture_output=True)
            subprocess.run(["osslsigncode", "sign", "-certs", cert, "-key", key, "-in", exe,
                            "-out", signed], check=True, capture_output=True)
            verified = subprocess.run(["osslsigncode", "verify", "-in", signed, "-CAfile", cert],
                                      capture_output=True)
            self.assertIn(b"Signature verification: ok", verified.stdout, verified.stdout)


class ReadBackUnderWine(IdentityTestCase):
    def test_windows_finds_every_string_the_fixed_versions_and_each_icon_size(self):
        exe, _ = self.packed_with_everything()
        result = self.launch(tool("resource-info.exe"), [to_windows(exe)])
        self.assertEqual((0, b""), (result.exit_code, result.stderr), str(result))
        info = json.loads(result.stdout)
        self.assertEqual("3.1.4.0", info["file_version"])
        self.assertEqual("3.1.4.0", info["product_version"])
        self.assertEqual((0x40004, 1), (info["file_os"], info["file_type"]))
        self.assertEqual(["040904b0"], info["translations"])
        self.assertEqual(EXPECTED_STRINGS, info["strings"])

        self.assertEqual(1, info["icon_count"])
        hex_colour = {size: "%02x%02x%02x" % colour for size, colour in ICON_COLOURS.items()}
        self.assertEqual({"size": [32, 32], "centre": hex_colour[32]}, info["extract_large"])
        # Wine scales the 32 px image for the small icon where Windows takes the 16 px one.
        self.assertEqual([16, 16], info["extract_small"]["size"])
        self.assertIn(info["extract_small"]["centre"], (hex_colour[16], hex_colour[32]))
        for size in (16, 32, 48, 256):
            with self.subTest(size=size):
                self.assertEqual({"size": [size, size], "centre": hex_colour[size]},
                                 info["load"][str(size)])
        # A size the file lacks: the nearest image, scaled.
        self.assertEqual([24, 24], info["load"]["24"]["size"])

        # Neither manifest option given: the stub's manifest stays as it is.
        self.assertEqual(wrestool("-x", "--raw", "-t", "24", "-n", "1", harness.stub()),
                         wrestool("-x", "--raw", "-t", "24", "-n", "1", exe))

        plain = harness.pack(self.probe_app(), "probe.dll", self.work / "plain.exe")
        bare = json.loads(self.launch(tool("resource-info.exe"), [to_windows(plain)]).stdout)
        self.assertNotIn("strings", bare)
        self.assertEqual(0, bare["icon_count"])

    def test_defaults_name_the_output_and_a_manifest_of_ones_own_is_taken(self):
        manifest = self.work / "own.manifest"
        manifest.write_bytes(
            b'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
            b'<assembly xmlns="urn:schemas-microsoft-com:asm.v1" manifestVersion="1.0">\n'
            b'  <assemblyIdentity type="win32" name="Acme.Probe" version="1.0.0.0"/>\n'
            b'</assembly>\n')
        exe = harness.pack(self.probe_app(), "probe.dll", self.work / "Über Tool.exe",
                           ["--file-version", "7", "--manifest", manifest])
        self.assertEqual(manifest.read_bytes(), wrestool("-x", "--raw", "-t", "24", "-n", "1", exe))
        info = json.loads(self.launch(tool("resource-info.exe"), [to_windows(exe)]).stdout)
        self.assertEqual("7.0.0.0", info["file_version"])
        self.assertEqual({"FileDescription": "Über Tool", "ProductName": "Über Tool",
                          "OriginalFilename": "Über Tool.exe", "FileVersion": "7",
                          "ProductVersion": "7"}, info["strings"])
        result = self.launch(exe, ["echo", "runs", "exit", "4"])
        self.assertEnding(result, 4, b"runs\n")
        self.assertEqual([], self.left_in_temp())

    def test_with_resources_it_runs_exactly_as_without(self):
        (self.work / "plain").mkdir()
        moved = harness.pack(self.probe_app(), "probe.dll", self.work / "plain" / "identity.exe")
        dressed, _ = self.packed_with_everything(["--execution-level", "asInvoker"])
        runs = []
        for exe in (moved, dressed):
            result = self.launch(exe, ["print-args", "list-dir", "echo-err", "E", "exit", "300"])
            self.assertEqual((300, b"E\n"), (result.exit_code, result.stderr.replace(b"\r\n", b"\n")),
                             str(result))
            record = result.record("print-args")
            runs.append((record["argv"][1:], sorted(map(tuple, result.record("list-dir")["files"])),
                         {k: v for k, v in record["env"].items()
                          if k not in ("VORLEX_ONEFILE_PARENT", "VORLEX_ONEFILE_TIME_US",
                                       "VORLEX_ONEFILE_RANDOM", "VORLEX_ONEFILE_DIRECTORY",
                                       "VORLEX_ORIGINAL_ARGV0")}))
            self.assertEqual([], self.left_in_temp())
            if exe == dressed:
                # The child runs the same file, so Task Manager shows both under one name.
                child_image = record["exe"]
                info = json.loads(self.launch(tool("resource-info.exe"), [child_image]).stdout)
                self.assertEqual(EXPECTED_STRINGS["FileDescription"],
                                 info["strings"]["FileDescription"])
                self.assertEqual(to_windows(dressed).lower(), child_image.lower())
        self.assertEqual(runs[0], runs[1])


ANSI = re.compile(rb"\x1b\[[0-9;?]*[A-Za-z]")


class ConsoleSubsystem(IdentityTestCase):
    def batch(self, exe: Path, lines: list[str]) -> Path:
        """A batch file that points TEMP at the test's own and runs `lines`."""
        script = self.work / "run.bat"
        text = [f'@set TEMP={to_windows(self.temp)}', f'@set TMP={to_windows(self.temp)}', *lines]
        script.write_bytes("\r\n".join(text).encode() + b"\r\n")
        return script

    def test_under_cmd_output_comes_in_order_and_errorlevel_is_the_exit_code(self):
        exe = harness.pack(self.probe_app(), "probe.dll", self.work / "tool.exe", ["--console"])
        script = self.batch(exe, [
            "@echo before",
            f'@"{to_windows(exe)}" echo one echo two exit 300',
            "@echo code=%ERRORLEVEL%",
            f'@"{to_windows(exe)}" echo three exit 0',
            "@echo code=%ERRORLEVEL%"])
        result = self.launch("cmd", ["/c", to_windows(script)], cwd=self.work)
        self.assertEqual(0, result.exit_code, str(result))
        self.assertEqual(b"before\none\ntwo\ncode=300\nthree\ncode=0\n",
                         result.stdout.replace(b"\r\n", b"\n"))
        self.assertEqual([], self.left_in_temp())

    def test_in_a_console_of_its_own_it_shares_it_and_the_shell_waits(self):
        """A terminal on the standard descriptors: Wine gives the run a real console, which the
        launcher and its child share with cmd."""
        exe = harness.pack(self.probe_app(), "probe.dll", self.work / "tool.exe", ["--console"])
        script = self.batch(exe, [
            "@echo before",
            f'@"{to_windows(exe)}" echo one sleep 300 echo two exit 9',
            "@echo code=%ERRORLEVEL%"])
        master, slave = pty.openpty()
        process = subprocess.Popen([harness.WINE, "cmd", "/c", to_windows(script)], stdin=slave,
                                   stdout=slave, stderr=slave, env=harness.wine_environment(),
                                   cwd=harness.scratch_cwd(), start_new_session=True)
        os.close(slave)
        seen = b""
        deadline = time.monotonic() + harness.DEFAULT_TIMEOUT
        try:
            while time.monotonic() < deadline and process.poll() is None or select.select(
                    [master], [], [], 0.1)[0]:
                if select.select([master], [], [], 0.1)[0]:
                    try:
                        seen += os.read(master, 65536)
                    except OSError:
                        break
        finally:
            if process.poll() is None:
                os.killpg(process.pid, 9)
            process.wait()
            os.close(master)
        lines = [line for line in ANSI.sub(b"", seen).replace(b"\r", b"").split(b"\n") if line]
        self.assertEqual([b"before", b"one", b"two", b"code=9"], lines, seen)
        self.assertEqual(9, process.returncode, "cmd /c ends with the last errorlevel")
        self.assertEqual([], self.left_in_temp())

    def test_a_console_event_reaching_both_processes_still_removes_the_directory(self):
        exe = harness.pack(self.probe_app(), "probe.dll", self.work / "tool.exe", ["--console"])
        running = self.start(exe, ["echo", "ready", "sleep", "30000"], print_pid=True)
        running.wait_for(rb"ready\r?\n")
        children = [pid for pid, name in harness.children_of(running.pid)
                    if name.lower() == exe.name.lower()]
        self.assertEqual(1, len(children))
        harness.ctrl_event(running.pid, 0)
        harness.ctrl_event(children[0], 0)
        self.assertEqual(0, running.wait().exit_code)
        self.assertEqual([], self.left_in_temp())
