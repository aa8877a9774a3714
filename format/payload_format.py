"""The payload format for the project's Python tools: the archive stream, the blob around
its Zstandard frame, and the way from a packed executable's locator record to the blob.

The launcher and the packer read and write the same bytes in C++ (format/payload.h,
format/locator.h, and both read the stream through format/archive_reader.h); the end-to-end
harness, the reliability scripts, the fuzz seeds and the benchmark build or read them here.

Archive stream: entries of (UTF-16LE name, a 0 code unit, 64-bit little-endian size,
content), closed by a single 0 code unit where the next name would begin.
Blob: "JUQ", one Zstandard frame, three zero bytes, and an 8-byte little-endian trailer
holding its own offset.
"""

from __future__ import annotations

import struct

BLOB_MAGIC = b"JUQ"
BLOB_TAIL = 3 + 8  # the zero bytes and the trailer after the frame
END_MARKER = b"\0\0"
ENTRY_NAME_CAPACITY = 1024  # code units, terminator included: the launcher's name buffer
LOCATOR_SIGNATURE = b"VORLEX-ONEFILE-1"
ZSTD_FRAME_MAGIC = 0xFD2FB528

# ---------------------------------------------------------------- the archive stream


def entry(name: str, content: bytes) -> bytes:
    """One entry of the archive stream. Names may carry lone surrogates."""
    return (name.encode("utf-16-le", "surrogatepass") + b"\0\0"
            + struct.pack("<Q", len(content)) + content)


def archive_stream(entries, end_marker: bool = True) -> bytes:
    """The archive stream of (name, content) pairs, with or without the end marker."""
    out = b"".join(entry(name, content) for name, content in entries)
    return out + END_MARKER if end_marker else out


def walk_archive(stream: bytes) -> tuple[list[tuple[str, int, int]], list[str], str]:
    """Walks an archive stream as the launcher reads it, however it ends. Gives the entries
    whose content is whole as (name, offset of the content, size), every name read (the last
    perhaps without its size or content), and how the walk ended: "complete", "no entries",
    "name too long" (ENTRY_NAME_CAPACITY units without a terminator) or "cut short"."""
    entries, names = [], []
    at = 0
    while True:
        units = []
        while True:
            if len(units) == ENTRY_NAME_CAPACITY:
                return entries, names, "name too long"
            if at + 2 > len(stream):
                return entries, names, "cut short"
            unit = int.from_bytes(stream[at:at + 2], "little")
            at += 2
            if unit == 0:
                break
            units.append(unit)
        if not units:
            return entries, names, "complete" if names else "no entries"
        name = b"".join(u.to_bytes(2, "little") for u in units).decode("utf-16-le", "surrogatepass")
        names.append(name)
        if at + 8 > len(stream):
            return entries, names, "cut short"
        size = struct.unpack_from("<Q", stream, at)[0]
        at += 8
        if at + size > len(stream):
            return entries, names, "cut short"
        entries.append((name, at, size))
        at += size


def archive_entries(stream: bytes) -> list[tuple[str, int]]:
    """(name, size) of every entry of a well-formed archive stream, in order."""
    entries, _, end = walk_archive(stream)
    if end != "complete":
        raise ValueError(f"archive stream: {end}")
    return [(name, size) for name, _, size in entries]


# ---------------------------------------------------------------- the blob


def zstd_raw_frame(data: bytes, window_log: int = 27, block_size: int = 128 * 1024) -> bytes:
    """One Zstandard frame holding data in raw (stored) blocks, with the header the launcher
    expects: no content size, no checksum, no dictionary, not single-segment, and a window of
    2^window_log bytes (Window_Descriptor = (window_log - 10) << 3)."""
    if not 10 <= window_log <= 41:
        raise ValueError("window_log out of range")
    out = bytearray(struct.pack("<I", ZSTD_FRAME_MAGIC))
    out += bytes([0x00, (window_log - 10) << 3])
    chunks = [data[i:i + block_size] for i in range(0, len(data), block_size)] or [b""]
    for index, chunk in enumerate(chunks):
        last = index == len(chunks) - 1
        header = (len(chunk) << 3) | (0 << 1) | int(last)  # block type 0: raw
        out += struct.pack("<I", header)[:3] + chunk
    return bytes(out)


def payload_blob(frame: bytes, magic: bytes = BLOB_MAGIC) -> bytes:
    """Magic, frame, three zero bytes and the trailer holding its own offset."""
    body = magic + frame + b"\0\0\0"
    return body + struct.pack("<Q", len(body))


def blob_frame(blob: bytes) -> bytes:
    """The Zstandard frame of a blob: without its magic, zero bytes and trailer."""
    return blob[len(BLOB_MAGIC):len(blob) - BLOB_TAIL]


# ---------------------------------------------------------------- the packed executable


def locator_records(image: bytes) -> list[tuple[int, int, int]]:
    """(file offset, blob RVA, blob length) of every locator signature in the image. A stub
    that was never packed has one record holding zeros."""
    records = []
    at = image.find(LOCATOR_SIGNATURE)
    while at >= 0:
        rva, length = struct.unpack_from("<II", image, at + len(LOCATOR_SIGNATURE))
        records.append((at, rva, length))
        at = image.find(LOCATOR_SIGNATURE, at + 1)
    return records


def file_offset(image: bytes, rva: int) -> int:
    """The file offset of an RVA, through the PE section table; ValueError when no section
    holds it."""
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    sections = struct.unpack_from("<H", image, pe + 6)[0]
    optional_size = struct.unpack_from("<H", image, pe + 20)[0]
    table = pe + 24 + optional_size
    for i in range(sections):
        virtual_size, address, raw_size, raw_offset = struct.unpack_from(
            "<IIII", image, table + 40 * i + 8)
        if address <= rva < address + max(virtual_size, raw_size):
            return raw_offset + (rva - address)
    raise ValueError(f"no section holds RVA {rva:#x}")


def packed_blob(image: bytes) -> tuple[int, int]:
    """File offset and length of the blob that the first filled locator record names;
    ValueError when no record is filled."""
    for _, rva, length in locator_records(image):
        if rva != 0:
            return file_offset(image, rva), length
    raise ValueError("no packed locator record")
