"""onefile-pack --sign: the application's unsigned PE files and the executable signed through
osslsigncode with a certificate this test makes, a vendor's signature kept, the same bytes
from the same input and key, --verify finding a changed entry, and the refusals of a key that
cannot sign. The signed executable runs under Wine as before, and Wine's WinVerifyTrust
checks its digest and an entry's (it does not check whether the signer's root is trusted:
Windows answers CERT_E_UNTRUSTEDROOT for this test's self-signed certificate, Wine 8 success).
"""

import os
import shutil
import subprocess
from pathlib import Path

import harness
from harness import fixture, to_windows

# WinVerifyTrust's results (winerror.h).
TRUST_OK = "0x00000000"
TRUST_E_NOSIGNATURE = "0x800B0100"
TRUST_E_BAD_DIGEST = "0x80096010"

SOFTHSM_MODULE = Path("/usr/lib/softhsm/libsofthsm2.so")

LUA_APP = harness.WIN_BUILD / "examples" / "lua" / "app"


def run(command: list, env: dict | None = None) -> subprocess.CompletedProcess:
    return subprocess.run([str(part) for part in command], capture_output=True,
                          stdin=subprocess.DEVNULL, timeout=120, env=env)


def make_certificate(directory: Path, name: str, usage: str | None = "codeSigning"):
    key, cert = directory / f"{name}-key.pem", directory / f"{name}-cert.pem"
    extension = ["-addext", f"extendedKeyUsage={usage}"] if usage else []
    done = run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                "-out", cert, "-days", "2", "-subj", f"/CN={name}", *extension])
    assert done.returncode == 0, done.stderr.decode()
    return key, cert


def pe_files(directory: Path) -> list[Path]:
    return sorted(p for p in directory.rglob("*") if p.is_file() and p.read_bytes()[:2] == b"MZ")


class Signing(harness.WineTestCase):
    def setUp(self) -> None:
        super().setUp()
        for program in ("openssl", "osslsigncode"):
            if shutil.which(program) is None:
                self.fail(f"{program} is not installed (scripts/setup installs it)")
        self.key, self.cert = make_certificate(self.work, "Onefile Test Publisher")

    def pack(self, app: Path, main: str, out: Path, *options, env=None):
        return run([harness.host_tool("onefile-pack"), *options, "--main", main, "-o", out, app],
                   env=env)

    def signed_pack(self, app: Path, main: str, out: Path, *options, env=None):
        return self.pack(app, main, out, "--sign", "--sign-cert", self.cert,
                         "--sign-key", self.key, *options, env=env)

    def verify(self, path: Path) -> subprocess.CompletedProcess:
        return run(["osslsigncode", "verify", "-in", path, "-CAfile", self.cert])

    def test_every_pe_entry_and_the_executable_verify_and_a_vendor_signature_stays(self):
        app = self.work / "app"
        shutil.copytree(LUA_APP, app)
        # A third-party DLL signed by its vendor before it reached the application.
        vendor_key, vendor_cert = make_certificate(self.work, "Some Vendor")
        vendor_dll = app / "vendor.dll"
        done = run(["osslsigncode", "sign", "-certs", vendor_cert, "-key", vendor_key,
                    "-in", fixture("helper.dll"), "-out", vendor_dll])
        self.assertEqual(0, done.returncode, done.stdout.decode())

        signed = self.work / "lua.exe"
        done = self.signed_pack(app, "app.dll", signed)
        self.assertEqual(0, done.returncode, done.stderr.decode())
        self.assertIn(b"signed, with 2 files of the application", done.stderr)
        self.assertIn(b"Signature verification: ok", self.verify(signed).stdout)

        back = self.work / "back"
        done = run([harness.host_tool("onefile-pack"), "--extract", signed, back])
        self.assertEqual(0, done.returncode, done.stderr.decode())
        entries = pe_files(back)
        self.assertEqual(["app.dll", "lua54.dll", "vendor.dll"], [p.name for p in entries])
        for entry in entries:
            with self.subTest(entry=entry.name):
                self.assertIn(b"Signature verification: ok", self.verify_with(entry, vendor_cert))
        self.assertEqual(vendor_dll.read_bytes(), (back / "vendor.dll").read_bytes())

        listed = run([harness.host_tool("onefile-pack"), "--list", signed]).stdout.decode()
        self.assertIn("app.dll  (program DLL)  signed by /CN=Onefile Test Publisher\n", listed)
        self.assertIn("vendor.dll  signed by /CN=Some Vendor\n", listed)
        self.assertIn("\nsignature: signed by /CN=Onefile Test Publisher\n", listed)
        self.assertIn("  main.lua\n", listed)  # no note for a file that is no PE file

        # The same input and key give the same bytes: the signing time is fixed.
        again = self.work / "again.exe"
        self.assertEqual(0, self.signed_pack(app, "app.dll", again).returncode)
        self.assertEqual(signed.read_bytes(), again.read_bytes())

        checked = run([harness.host_tool("onefile-pack"), "--verify", signed, "--ca", self.cert])
        self.assertEqual(2, checked.returncode, checked.stdout.decode())  # the vendor's CA
        self.assertIn(b"lua.exe: ok, signed by /CN=Onefile Test Publisher\n", checked.stdout)
        self.assertIn(b"lua.exe: lua54.dll: ok, signed by", checked.stdout)
        self.assertIn(b"vendor.dll: its signer is not trusted", checked.stdout)

        plain = self.work / "plain.exe"
        self.assertEqual(0, self.pack(app, "app.dll", plain).returncode)
        runs = [self.launch(exe, []) for exe in (plain, signed)]
        self.assertEqual(runs[0].exit_code, runs[1].exit_code, str(runs[1]))
        self.assertEqual(runs[0].stdout.replace(b"plain.exe", b"lua.exe")[:200],
                         runs[1].stdout[:200])
        self.assertEqual([], self.left_in_temp())

    def verify_with(self, path: Path, other_ca: Path) -> bytes:
        bundle = self.work / "bundle.pem"
        bundle.write_bytes(self.cert.read_bytes() + other_ca.read_bytes())
        return run(["osslsigncode", "verify", "-in", path, "-CAfile", bundle]).stdout

    def test_a_changed_byte_in_a_signed_entry_is_found_by_verify(self):
        app = harness.make_app(self.work / "app", {"probe.dll": fixture("probe.dll"),
                                                   "helper.dll": fixture("helper.dll"),
                                                   "data.txt": b"not a PE file"})
        signed = self.work / "signed.exe"
        self.assertEqual(0, self.signed_pack(app, "probe.dll", signed).returncode)
        back = self.work / "back"
        self.assertEqual(0, run([harness.host_tool("onefile-pack"), "--extract", signed,
                                 back]).returncode)
        checked = run([harness.host_tool("onefile-pack"), "--verify", signed, "--ca", self.cert])
        self.assertEqual((0, b""), (checked.returncode, checked.stderr), checked.stdout.decode())
        self.assertEqual(3, checked.stdout.count(b": ok, signed by /CN=Onefile Test Publisher"))

        helper = bytearray((back / "helper.dll").read_bytes())
        helper[0x400] ^= 0x01  # the first section's code
        (back / "helper.dll").write_bytes(helper)
        repacked = self.work / "repacked.exe"
        done = self.pack(back, "probe.dll", repacked)
        self.assertEqual(0, done.returncode, done.stderr.decode())
        checked = run([harness.host_tool("onefile-pack"), "--verify", repacked, "--ca", self.cert])
        self.assertEqual(2, checked.returncode)
        self.assertEqual([b"repacked.exe: unsigned",
                          b"repacked.exe: probe.dll: ok, signed by /CN=Onefile Test Publisher",
                          b"repacked.exe: helper.dll: changed after it was signed (its digest "
                          b"does not match the signature)"],
                         [line.replace(bytes(self.work) + b"/", b"")
                          for line in checked.stdout.splitlines()])
        self.assertIn(b"2 of 3 files fail verification", checked.stderr)

    def test_a_key_that_cannot_sign_is_one_line_exit_2_and_nothing_written(self):
        app = harness.make_app(self.work / "app", {"probe.dll": fixture("probe.dll")})
        p12 = self.work / "key.p12"
        self.assertEqual(0, run(["openssl", "pkcs12", "-export", "-in", self.cert, "-inkey",
                                 self.key, "-out", p12, "-passout", "pass:right"]).returncode)
        wrong = self.work / "wrong-password"
        wrong.write_text("wrong\n")
        no_path = dict(os.environ, PATH=str(self.work / "nothing-here"))
        cases = [
            ("a bad password", ["--sign-pkcs12", p12, "--sign-password-file", wrong], None,
             b"osslsigncode could not sign it: Failed to parse PKCS#12 file"),
            ("a missing key", ["--sign-cert", self.cert, "--sign-key", self.work / "no.pem"],
             None, b"no.pem: cannot read the key: No such file or directory"),
            ("no osslsigncode", ["--sign-pkcs12", p12, "--sign-password-env", "PW"],
             dict(no_path, PW="right"), b"--sign needs osslsigncode, which is not on PATH"),
            ("an unset password variable", ["--sign-pkcs12", p12, "--sign-password-env",
                                            "ONEFILE_NO_SUCH_PASSWORD"], None,
             b"the variable ONEFILE_NO_SUCH_PASSWORD is not set"),
            ("an unreachable time-stamp authority",
             ["--sign-cert", self.cert, "--sign-key", self.key,
              "--timestamp", "http://127.0.0.1:9/tsa"], None,
             b"Failed to get data from http://127.0.0.1:9/tsa"),
            ("a signing command that fails", ["--sign-command", "false {file}"], None,
             b"--sign-command failed (exit status 1)"),
        ]
        before = harness.tree(self.work)
        for what, options, env, reason in cases:
            with self.subTest(what):
                done = self.pack(app, "probe.dll", self.work / "out.exe", "--sign", *options,
                                 env=env)
                self.assertEqual(2, done.returncode, done.stderr.decode())
                self.assertEqual(1, done.stderr.count(b"\n"), done.stderr.decode())
                self.assertIn(reason, done.stderr)
                self.assertNotIn(b"right", done.stderr)
                self.assertEqual(before, harness.tree(self.work))

        # The right password from the environment signs; it never shows.
        done = self.pack(app, "probe.dll", self.work / "out.exe", "--sign", "--sign-pkcs12",
                         p12, "--sign-password-env", "PW", env=dict(os.environ, PW="right"))
        self.assertEqual(0, done.returncode, done.stderr.decode())
        self.assertIn(b"Signature verification: ok", self.verify(self.work / "out.exe").stdout)

    def test_a_certificate_not_for_code_signing_is_warned_of(self):
        key, cert = make_certificate(self.work, "Web Server", usage="serverAuth")
        app = harness.make_app(self.work / "app", {"probe.dll": fixture("probe.dll")})
        done = self.pack(app, "probe.dll", self.work / "out.exe", "--sign", "--sign-cert", cert,
                         "--sign-key", key, "-q")
        self.assertEqual(0, done.returncode, done.stderr.decode())
        self.assertEqual(b"onefile-pack: warning: the signing certificate /CN=Web Server does "
                         b"not name code signing in its extended key usage; Windows will not "
                         b"trust its signatures\n", done.stderr)

    def test_a_signing_command_signs_each_file_in_place(self):
        app = harness.make_app(self.work / "app", {"probe.dll": fixture("probe.dll")})
        log = self.work / "signed-files"
        command = (f"echo {{file}} >> '{log}' && osslsigncode sign -certs '{self.cert}' "
                   f"-key '{self.key}' -in {{file}} -out {{file}}.new && mv {{file}}.new {{file}}")
        out = self.work / "out.exe"
        done = self.pack(app, "probe.dll", out, "--sign", "--sign-command", command)
        self.assertEqual(0, done.returncode, done.stderr.decode())
        self.assertEqual(2, len(log.read_text().splitlines()))  # probe.dll and the executable
        self.assertIn(b"Signature verification: ok", self.verify(out).stdout)

    def trust_of(self, path: Path) -> str:
        result = self.launch(harness.tool("verify-trust.exe"), [to_windows(path)])
        self.assertEqual(0, result.exit_code, str(result))
        return result.record("verify-trust")["result"]

    def test_wine_win_verify_trust_checks_the_executable_and_an_entry(self):
        app = harness.make_app(self.work / "app", {"probe.dll": fixture("probe.dll")})
        plain, signed = self.work / "plain.exe", self.work / "signed.exe"
        self.assertEqual(0, self.pack(app, "probe.dll", plain).returncode)
        self.assertEqual(0, self.signed_pack(app, "probe.dll", signed).returncode)
        back = self.work / "back"
        self.assertEqual(0, run([harness.host_tool("onefile-pack"), "--extract", signed,
                                 back]).returncode)
        entry = back / "probe.dll"
        damaged = {}
        for name, path in (("signed.exe", signed), ("probe.dll", entry)):
            changed = bytearray(path.read_bytes())
            changed[0x600] ^= 0x01  # inside the first section, which the digest covers
            damaged[name] = self.work / f"damaged-{name}"
            damaged[name].write_bytes(changed)
        cases = [(plain, TRUST_E_NOSIGNATURE), (signed, TRUST_OK), (entry, TRUST_OK),
                 (damaged["signed.exe"], TRUST_E_BAD_DIGEST),
                 (damaged["probe.dll"], TRUST_E_BAD_DIGEST), (fixture("helper.dll"),
                                                              TRUST_E_NOSIGNATURE)]
        for path, expected in cases:
            with self.subTest(path.name):
                self.assertEqual(expected, self.trust_of(path))

    def test_a_key_on_a_pkcs11_token_signs_the_same_bytes_as_the_key_file(self):
        # SoftHSM stands in for a hardware token: the key imported, the PIN from a file.
        if not SOFTHSM_MODULE.exists():
            self.fail(f"{SOFTHSM_MODULE} is missing (scripts/setup installs softhsm2)")
        tokens = self.new_dir("tokens")
        config = self.work / "softhsm2.conf"
        config.write_text(f"directories.tokendir = {tokens}\n")
        env = dict(os.environ, SOFTHSM2_CONF=str(config))
        for command in (["softhsm2-util", "--init-token", "--free", "--label", "onefile",
                         "--pin", "1234", "--so-pin", "5678"],
                        ["softhsm2-util", "--import", self.key, "--token", "onefile",
                         "--label", "publisher", "--id", "01", "--pin", "1234"]):
            done = run(command, env=env)
            self.assertEqual(0, done.returncode, done.stderr.decode() + done.stdout.decode())
        pin = self.work / "pin"
        pin.write_text("1234\n")
        app = harness.make_app(self.work / "app", {"probe.dll": fixture("probe.dll")})
        from_token, from_file = self.work / "token.exe", self.work / "file.exe"
        done = self.pack(app, "probe.dll", from_token, "--sign", "--sign-pkcs11-module",
                         SOFTHSM_MODULE, "--sign-key",
                         "pkcs11:token=onefile;object=publisher;type=private",
                         "--sign-cert", self.cert, "--sign-password-file", pin, env=env)
        self.assertEqual(0, done.returncode, done.stderr.decode())
        self.assertEqual(0, self.signed_pack(app, "probe.dll", from_file).returncode)
        self.assertEqual(from_file.read_bytes(), from_token.read_bytes())

        pin.write_text("4321\n")
        done = self.pack(app, "probe.dll", self.work / "wrong-pin.exe", "--sign",
                         "--sign-pkcs11-module", SOFTHSM_MODULE, "--sign-key",
                         "pkcs11:token=onefile;object=publisher;type=private",
                         "--sign-cert", self.cert, "--sign-password-file", pin, env=env)
        self.assertEqual(2, done.returncode, done.stderr.decode())
        self.assertEqual(1, done.stderr.count(b"\n"), done.stderr.decode())
        self.assertFalse((self.work / "wrong-pin.exe").exists())
