#!/usr/bin/python3
"""Draws the application's two status images: an orb with a ring, on transparent ground.

    icons/tray.png    32 x 32   (menu-bar icon)
    icons/window.png 128 x 128  (window and application icon)

Both are 8-bit RGBA PNGs. The status bar is painted over their lower part at run time, so
the artwork keeps that band quiet. Run from this folder to redraw them.
"""
import math
import struct
import zlib


def pixel(x, y, size):
    c = (size - 1) / 2.0
    r = size * 0.40
    d = math.hypot(x - c, y - c * 0.92)
    ring = size * 0.06
    if d > r + 0.5:
        return (0, 0, 0, 0)
    edge = max(0.0, min(1.0, r + 0.5 - d))  # soft outer edge
    alpha = int(255 * edge)
    if d > r - ring:
        return (34, 52, 64, alpha)  # dark ring
    # Body: a teal orb lit from the upper left.
    lx, ly = c - r * 0.35, c * 0.92 - r * 0.4
    light = max(0.0, 1.0 - math.hypot(x - lx, y - ly) / (r * 1.6))
    red = int(40 + 120 * light)
    green = int(120 + 110 * light)
    blue = int(140 + 100 * light)
    return (red, green, blue, alpha)


def png(size):
    rows = b"".join(
        b"\x00" + bytes(v for x in range(size) for v in pixel(x, y, size)) for y in range(size)
    )

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))


if __name__ == "__main__":
    for name, size in (("tray.png", 32), ("window.png", 128)):
        with open("icons/" + name, "wb") as f:
            f.write(png(size))
