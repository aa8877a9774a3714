"""The launcher stub as built: an executable of the GUI subsystem for the run's architecture
(PE32 for i386, PE32+ for x86-64) that imports system DLLs only, so that it starts on a bare Windows (and under Wine, which has no
libstdc++ or libgcc DLLs). Packing must keep all of that."""

import shutil
import struct
import unittest

import harness
from harness import fixture

# advapi32: the user's SID, for the unpack directory's descriptor and the child's check.
SYSTEM_DLLS = {"kernel32.dll", "shell32.dll", "msvcrt.dll", "advapi32.dll"}
PE32_PLUS_MAGIC = 0x20B
SUBSYSTEM_WINDOWS_GUI = 2
IMPORT_DIRECTORY, DELAY_IMPORT_DIRECTORY = 1, 13


def c_string(image: bytes, offset: int) -> str:
    return image[offset:image.index(b"\0", offset)].decode("ascii")


def pe_facts(image: bytes) -> dict:
    """Machine, optional header magic, subsystem and imported DLL names, read from the
    headers directly (no tool of the toolchain being judged)."""
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    if image[pe:pe + 4] != b"PE\0\0":
        raise ValueError("no PE signature")
    machine, sections, _, _, _, optional_size, _ = struct.unpack_from("<HHIIIHH", image, pe + 4)
    optional = pe + 24
    magic = struct.unpack_from("<H", image, optional)[0]
    subsystem = struct.unpack_from("<H", image, optional + 68)[0]
    # PE32+ has 8-byte fields from the image base on: its directories begin 16 bytes later.
    directories_at = optional + (112 if magic == PE32_PLUS_MAGIC else 96)
    directories = struct.unpack_from("<I", image, directories_at - 4)[0]
    table = optional + optional_size

    def offset_of(rva: int) -> int:
        for index in range(sections):
            _, virtual_size, address, raw_size, raw_offset = struct.unpack_from(
                "<8sIIII", image, table + 40 * index)
            if address <= rva < address + max(virtual_size, raw_size):
                return rva - address + raw_offset
        raise ValueError(f"RVA {rva:#x} in no section")

    def dll_names(directory: int, descriptor_size: int, name_field: int) -> list[str]:
        if directory >= directories:
            return []
        rva, size = struct.unpack_from("<II", image, directories_at + 8 * directory)
        names = []
        position = offset_of(rva) if size else None
        while position is not None:
            descriptor = image[position:position + descriptor_size]
            if descriptor == bytes(descriptor_size):
                break
            name_rva = struct.unpack_from("<I", descriptor, name_field)[0]
            names.append(c_string(image, offset_of(name_rva)).lower())
            position += descriptor_size
        return names

    return {"machine": machine, "magic": magic, "subsystem": subsystem,
            "imports": dll_names(IMPORT_DIRECTORY, 20, 12),
            "delay_imports": dll_names(DELAY_IMPORT_DIRECTORY, 32, 4)}


class Stub(unittest.TestCase):
    def assertRunsOnBareWindows(self, image: bytes) -> None:
        facts = pe_facts(image)
        expected = (harness.ARCH.machine, harness.ARCH.optional_magic, SUBSYSTEM_WINDOWS_GUI)
        self.assertEqual(expected, (facts["machine"], facts["magic"], facts["subsystem"]), facts)
        self.assertIn("kernel32.dll", facts["imports"])
        self.assertLessEqual(set(facts["imports"]), SYSTEM_DLLS, facts)
        self.assertEqual([], facts["delay_imports"])

    def test_stub_is_a_gui_executable_of_its_architecture_that_imports_system_dlls_only(self):
        image = harness.stub().read_bytes()
        self.assertRunsOnBareWindows(image)
        harness.note(f"stub size: {len(image)} bytes")

    def test_a_packed_executable_keeps_the_stubs_kind_and_imports(self):
        work = harness.TMP_ROOT / "test_stub.packed"
        shutil.rmtree(work, ignore_errors=True)
        app = harness.make_app(work / "app", {"probe.dll": fixture("probe.dll"),
                                              "data/readme.txt": b"text\n"})
        packed = harness.pack(app, "probe.dll", work / "packed.exe")
        self.assertRunsOnBareWindows(packed.read_bytes())
