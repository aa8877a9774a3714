"""What the floors run on, taken from the packed executable itself so that they see exactly
the bytes the launcher sees: the Zstandard frame of its payload blob, and the archive stream
that frame decompresses to."""

import struct

LOCATOR_SIGNATURE = b"VORLEX-ONEFILE-1"
BLOB_MAGIC = b"JUQ"
BLOB_TAIL = 3 + 8  # zero bytes and trailer after the frame


def _file_offset(image, rva):
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    sections, optional_size = struct.unpack_from("<H", image, pe + 6)[0], struct.unpack_from(
        "<H", image, pe + 20)[0]
    table = pe + 24 + optional_size
    for i in range(sections):
        virtual_size, address, raw_size, raw_offset = struct.unpack_from(
            "<IIII", image, table + 40 * i + 8)
        if address <= rva < address + max(virtual_size, raw_size):
            return raw_offset + (rva - address)
    raise ValueError(f"no section holds RVA {rva:#x}")


def payload_frame(exe_path):
    """The payload's Zstandard frame: the blob that the stub's locator record names, without
    its magic, zero bytes and trailer."""
    image = open(exe_path, "rb").read()
    at = image.find(LOCATOR_SIGNATURE)
    while at >= 0:
        rva, length = struct.unpack_from("<II", image, at + len(LOCATOR_SIGNATURE))
        if rva != 0:
            start = _file_offset(image, rva)
            blob = image[start:start + length]
            if blob[:3] != BLOB_MAGIC:
                raise ValueError(f"{exe_path}: the locator names no payload blob")
            return blob[3:length - BLOB_TAIL]
        at = image.find(LOCATOR_SIGNATURE, at + 1)
    raise ValueError(f"{exe_path}: no packed locator record")


def archive_entries(stream):
    """(name, size) of every entry of an archive stream, in order."""
    entries = []
    at = 0
    while True:
        end = at
        while stream[end:end + 2] != b"\0\0":
            end += 2
        if end == at:
            return entries
        name = stream[at:end].decode("utf-16-le")
        size = struct.unpack_from("<Q", stream, end + 2)[0]
        entries.append((name, size))
        at = end + 10 + size
