"""Code signing: a packed executable signed with osslsigncode, under a certificate this test
makes with openssl, verifies, covers its payload (the payload is a section of the image, not
an overlay after it) and runs exactly as before under Wine. A stub that is already signed
cannot be packed: signing comes after packing.
"""

import shutil
import struct
import subprocess
from pathlib import Path

import harness
from harness import fixture


def tool_missing() -> str | None:
    for program in ("openssl", "osslsigncode"):
        if shutil.which(program) is None:
            return f"{program} is not installed (scripts/setup installs it)"
    return None


def sections(image: bytes) -> list[tuple[int, int, int, int]]:
    """(virtual address, virtual size, file offset, size in the file) of each section."""
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    count, optional_size = struct.unpack_from("<HxxxxxxxxxxxxH", image, pe + 6)
    table = pe + 24 + optional_size
    found = []
    for i in range(count):
        size, address, raw_size, raw_pointer = struct.unpack_from("<IIII", image, table + 40 * i + 8)
        found.append((address, size, raw_pointer, raw_size))
    return found


def end_of_last_section(image: bytes) -> int:
    return max(raw_pointer + raw_size for _, _, raw_pointer, raw_size in sections(image))


def blob_in_file(image: bytes) -> tuple[int, int]:
    """File offset and length of the payload blob, through the locator the packer filled."""
    at = image.find(b"VORLEX-ONEFILE-1")
    rva, length = struct.unpack_from("<II", image, at + 16)
    for address, size, raw_pointer, _ in sections(image):
        if address <= rva < address + size:
            return raw_pointer + rva - address, length
    raise AssertionError("the locator points into no section")


class Signing(harness.WineTestCase):
    def setUp(self) -> None:
        super().setUp()
        missing = tool_missing()
        if missing:
            self.fail(missing)
        self.key, self.cert = self.work / "key.pem", self.work / "cert.pem"
        self.run_tool(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                       "-keyout", self.key, "-out", self.cert, "-days", "2",
                       "-subj", "/CN=Onefile Test Signing",
                       "-addext", "extendedKeyUsage=codeSigning"])

    def run_tool(self, command: list) -> subprocess.CompletedProcess:
        return subprocess.run([str(part) for part in command], capture_output=True,
                              stdin=subprocess.DEVNULL, timeout=120)

    def sign(self, unsigned: Path, signed: Path) -> None:
        done = self.run_tool(["osslsigncode", "sign", "-certs", self.cert, "-key", self.key,
                              "-n", "onefile test", "-in", unsigned, "-out", signed])
        self.assertEqual(0, done.returncode, done.stderr.decode())

    def verify(self, signed: Path) -> subprocess.CompletedProcess:
        return self.run_tool(["osslsigncode", "verify", "-in", signed, "-CAfile", self.cert])

    def test_a_packed_executable_signs_verifies_covers_its_payload_and_runs_as_before(self):
        app = harness.make_app(self.work / "app", {"probe.dll": fixture("probe.dll"),
                                                   "data/x.txt": b"signed payload"})
        packed = harness.pack(app, "probe.dll", self.work / "packed.exe")
        image = packed.read_bytes()
        self.assertEqual(len(image), end_of_last_section(image), "nothing after the sections")
        signed = self.work / "signed.exe"
        self.sign(packed, signed)

        verified = self.verify(signed)
        self.assertEqual(0, verified.returncode, verified.stdout.decode())
        self.assertIn(b"Signature verification: ok", verified.stdout)

        # One changed byte of the payload breaks the signature: the signature covers it.
        offset, length = blob_in_file(image)
        self.assertEqual(b"JUQ", image[offset:offset + 3])
        damaged = bytearray(signed.read_bytes())
        damaged[offset + length // 2] ^= 0x01
        tampered = self.work / "tampered.exe"
        tampered.write_bytes(damaged)
        self.assertNotEqual(0, self.verify(tampered).returncode)

        runs = [self.launch(exe, ["list-dir", "exit", "5"]) for exe in (packed, signed)]
        for result in runs:
            self.assertEqual((5, b""), (result.exit_code, result.stderr), str(result))
        self.assertEqual(*(sorted(map(tuple, r.record("list-dir")["files"])) for r in runs))
        self.assertEqual([], self.left_in_temp())

    def test_a_signed_stub_is_refused_so_signing_comes_after_packing(self):
        signed_stub = self.work / "signed-stub.exe"
        self.sign(harness.stub(), signed_stub)
        app = harness.make_app(self.work / "app", {"probe.dll": fixture("probe.dll")})
        out = self.work / "out.exe"
        done = self.run_tool([harness.host_tool("onefile-pack"), "--stub", signed_stub,
                              "--main", "probe.dll", "-o", out, app])
        self.assertEqual(2, done.returncode, done.stderr.decode())
        self.assertIn(str(signed_stub).encode(), done.stderr)
        self.assertIn(b"certificate", done.stderr)
        self.assertEqual(["app/", "app/probe.dll", "cert.pem", "key.pem", "signed-stub.exe"],
                         harness.tree(self.work))
