"""An X display of a test's own (Debian's Xvfb) and screenshots of it: xwd's dump read here,
written out as PNG. Used by the windowed example's test and by scripts/demo --gui.

    with Display() as display:            # Xvfb on a free display number
        env["DISPLAY"] = display.name
        shot = display.screenshot()       # Screenshot: width, height, pixel(x, y) -> (r, g, b)
        shot.save_png(path)
"""

from __future__ import annotations

import os
import shutil
import struct
import subprocess
import time
import zlib
from pathlib import Path


def missing_tools() -> str | None:
    for program in ("Xvfb", "xwd", "xdotool"):
        if shutil.which(program) is None:
            return f"{program} is not installed (scripts/setup installs xvfb, x11-apps, xdotool)"
    return None


class Screenshot:
    def __init__(self, width: int, height: int, rgb: bytes):
        self.width, self.height, self.rgb = width, height, rgb

    def pixel(self, x: int, y: int) -> tuple[int, int, int]:
        at = 3 * (y * self.width + x)
        return tuple(self.rgb[at:at + 3])

    def find(self, colour: tuple[int, int, int]) -> tuple[int, int, int, int] | None:
        """The bounding box (left, top, right, bottom; exclusive) of the pixels of `colour`."""
        wanted = bytes(colour)
        xs, ys = [], []
        for y in range(self.height):
            row = self.rgb[3 * y * self.width:3 * (y + 1) * self.width]
            at = row.find(wanted)
            while at != -1:
                if at % 3 == 0:
                    xs.append(at // 3)
                    ys.append(y)
                at = row.find(wanted, at + 1)
        if not xs:
            return None
        return min(xs), min(ys), max(xs) + 1, max(ys) + 1

    def save_png(self, path: Path, crop: tuple[int, int, int, int] | None = None) -> None:
        left, top, right, bottom = crop or (0, 0, self.width, self.height)
        rows = b"".join(b"\0" + self.rgb[3 * (y * self.width + left):3 * (y * self.width + right)]
                        for y in range(top, bottom))

        def chunk(kind: bytes, data: bytes) -> bytes:
            return (struct.pack(">I", len(data)) + kind + data
                    + struct.pack(">I", zlib.crc32(kind + data)))
        header = struct.pack(">IIBBBBB", right - left, bottom - top, 8, 2, 0, 0, 0)
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
                         + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))


def read_xwd(data: bytes) -> Screenshot:
    """A ZPixmap dump of 24 or 32 bits per pixel in TrueColor, as xwd writes Xvfb's screen."""
    fields = struct.unpack_from(">25I", data, 0)
    header_size, _, pixmap_format, depth, width, height = fields[:6]
    byte_order, bits_per_pixel, bytes_per_line = fields[7], fields[11], fields[12]
    red_mask, green_mask, blue_mask = fields[14:17]
    colormap_entries = fields[19]
    if pixmap_format != 2 or bits_per_pixel not in (24, 32) or depth < 24:
        raise ValueError(f"an xwd dump this reader does not know: format {pixmap_format}, "
                         f"{bits_per_pixel} bits per pixel, depth {depth}")
    at = header_size + 12 * colormap_entries
    step = bits_per_pixel // 8
    shift = lambda mask: (mask & -mask).bit_length() - 1
    shifts = shift(red_mask), shift(green_mask), shift(blue_mask)
    order = "little" if byte_order == 0 else "big"
    rgb = bytearray()
    for y in range(height):
        row = data[at + y * bytes_per_line:at + y * bytes_per_line + width * step]
        for x in range(0, len(row), step):
            value = int.from_bytes(row[x:x + step], order)
            rgb += bytes(((value >> shifts[0]) & 255, (value >> shifts[1]) & 255,
                          (value >> shifts[2]) & 255))
    return Screenshot(width, height, bytes(rgb))


class Display:
    """Xvfb on a display number it picks itself (-displayfd), so that runs at the same time
    never meet; stopped on leaving."""

    def __init__(self, size: str = "800x600x24"):
        self.size = size
        self.process: subprocess.Popen | None = None
        self.name = ""

    def __enter__(self) -> "Display":
        read, write = os.pipe()
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write), "-screen", "0", self.size, "-nolisten", "tcp"],
            pass_fds=(write,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        os.close(write)
        number = b""
        deadline = time.monotonic() + 30
        while not number.endswith(b"\n") and time.monotonic() < deadline:
            chunk = os.read(read, 16)
            if not chunk:
                break
            number += chunk
        os.close(read)
        if not number.strip():
            self.__exit__()
            raise RuntimeError("Xvfb did not start")
        self.name = ":" + number.decode().strip()
        return self

    def __exit__(self, *exc) -> None:
        if self.process is not None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
            self.process = None

    def env(self) -> dict[str, str]:
        return {**os.environ, "DISPLAY": self.name}

    def screenshot(self) -> Screenshot:
        done = subprocess.run(["xwd", "-root", "-silent", "-display", self.name],
                              capture_output=True, check=True, timeout=30)
        return read_xwd(done.stdout)

    def find_window(self, title: str, timeout: float = 30.0) -> str | None:
        """The X window id of the visible window named `title`, once it appears."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            done = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"],
                                  capture_output=True, env=self.env(), timeout=30)
            ids = done.stdout.split()
            if ids:
                return ids[0].decode()
            time.sleep(0.1)
        return None

    def xdotool(self, *args: str) -> subprocess.CompletedProcess:
        return subprocess.run(["xdotool", *args], capture_output=True, env=self.env(), timeout=30)
