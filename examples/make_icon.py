#!/usr/bin/env python3
"""Writes an example application's icon file: a disc with a smaller disc beside it, in
16, 32 and 48 pixels as 32-bit bitmaps and in 256 pixels as PNG, the sizes Windows shows.

    make_icon.py OUT.ico RRGGBB RRGGBB    # the big disc's colour, the small one's
"""

import struct
import sys
import zlib

SIZES = (16, 32, 48, 256)


def pixels(size: int, big: tuple, small: tuple) -> list[list[tuple]]:
    """Rows top to bottom of (r, g, b, a); anti-aliased by 4x4 sampling."""
    rows = []
    for y in range(size):
        row = []
        for x in range(size):
            hits_big = hits_small = 0
            for sy in range(4):
                for sx in range(4):
                    u = (x + (sx + 0.5) / 4) / size
                    v = (y + (sy + 0.5) / 4) / size
                    if (u - 0.44) ** 2 + (v - 0.56) ** 2 <= 0.40 ** 2:
                        hits_big += 1
                    if (u - 0.78) ** 2 + (v - 0.22) ** 2 <= 0.17 ** 2:
                        hits_small += 1
            if hits_small:
                row.append((*small, hits_small * 255 // 16))
            else:
                row.append((*big, hits_big * 255 // 16))
        rows.append(row)
    return rows


def bitmap(size: int, rows) -> bytes:
    """A DIB as icon files hold it: the header with twice the height, BGRA rows bottom up,
    then the AND mask (all zero: the alpha channel decides)."""
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    colour = b"".join(bytes((b, g, r, a)) for row in reversed(rows) for (r, g, b, a) in row)
    mask_row = ((size + 31) // 32) * 4
    return header + colour + bytes(mask_row * size)


def png(size: int, rows) -> bytes:
    raw = b"".join(b"\0" + b"".join(bytes(p) for p in row) for row in rows)

    def chunk(kind: bytes, data: bytes) -> bytes:
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data)))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main() -> None:
    out, big, small = sys.argv[1], bytes.fromhex(sys.argv[2]), bytes.fromhex(sys.argv[3])
    images = []
    for size in SIZES:
        rows = pixels(size, tuple(big), tuple(small))
        images.append((size, png(size, rows) if size == 256 else bitmap(size, rows)))
    directory = struct.pack("<HHH", 0, 1, len(images))
    offset = len(directory) + 16 * len(images)
    entries, data = b"", b""
    for size, image in images:
        entries += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(image), offset)
        offset += len(image)
        data += image
    with open(out, "wb") as f:
        f.write(directory + entries + data)


if __name__ == "__main__":
    main()
