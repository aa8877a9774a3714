#!/usr/bin/env python3
"""Writes the GUI example's picture: a 24-bit BMP of 128 x 96 pixels in four quadrants,
red, green (top), blue, yellow (bottom), so that a screenshot shows where it was drawn.

    make_picture.py OUT.bmp
"""

import struct
import sys

WIDTH, HEIGHT = 128, 96
QUADRANTS = {(0, 0): (255, 0, 0), (1, 0): (0, 160, 0), (0, 1): (0, 0, 255), (1, 1): (255, 200, 0)}


def main() -> None:
    row_size = (WIDTH * 3 + 3) & ~3
    rows = []
    for y in reversed(range(HEIGHT)):  # bottom up
        row = bytearray()
        for x in range(WIDTH):
            r, g, b = QUADRANTS[(x * 2 // WIDTH, y * 2 // HEIGHT)]
            row += bytes((b, g, r))
        rows.append(bytes(row) + bytes(row_size - len(row)))
    pixels = b"".join(rows)
    info = struct.pack("<IiiHHIIiiII", 40, WIDTH, HEIGHT, 1, 24, 0, len(pixels), 2835, 2835, 0, 0)
    header = struct.pack("<2sIHHI", b"BM", 14 + len(info) + len(pixels), 0, 0, 14 + len(info))
    with open(sys.argv[1], "wb") as f:
        f.write(header + info + pixels)


if __name__ == "__main__":
    main()
