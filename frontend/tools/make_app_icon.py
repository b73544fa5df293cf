#!/usr/bin/env python3
"""Draws the app icon (1024 x 1024 RGBA PNG): a rounded blue tile with a prompt mark.

Run once: python3 tools/make_app_icon.py src/app-icon.png
"""
import math
import struct
import sys
import zlib

N = 1024
RADIUS = 220
TOP = (0x2b, 0x7c, 0xf0)
BOTTOM = (0x16, 0x3f, 0x8c)


def inside_rounded(x, y):
    cx = min(max(x, RADIUS), N - 1 - RADIUS)
    cy = min(max(y, RADIUS), N - 1 - RADIUS)
    d = math.hypot(x - cx, y - cy)
    return max(0.0, min(1.0, RADIUS + 0.5 - d))


def in_chevron(x, y):
    # A ">" of two thick strokes, and an underscore beside it.
    def stroke(ax, ay, bx, by, w):
        vx, vy = bx - ax, by - ay
        t = max(0.0, min(1.0, ((x - ax) * vx + (y - ay) * vy) / (vx * vx + vy * vy)))
        px, py = ax + t * vx, ay + t * vy
        return max(0.0, min(1.0, w / 2 + 0.5 - math.hypot(x - px, y - py)))

    a = stroke(300, 330, 500, 512, 92)
    b = stroke(500, 512, 300, 694, 92)
    u = 1.0 if 560 <= x <= 760 and 650 <= y <= 730 else 0.0
    return max(a, b, u)


def main(path):
    rows = []
    for y in range(N):
        t = y / (N - 1)
        base = [round(TOP[i] + (BOTTOM[i] - TOP[i]) * t) for i in range(3)]
        row = bytearray([0])
        for x in range(N):
            alpha = inside_rounded(x, y)
            if alpha == 0:
                row += b"\0\0\0\0"
                continue
            m = in_chevron(x, y)
            rgb = [round(base[i] * (1 - m) + 255 * m) for i in range(3)]
            row += bytes(rgb + [round(255 * alpha)])
        rows.append(bytes(row))
    raw = zlib.compress(b"".join(rows), 9)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", N, N, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", raw) + chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)


if __name__ == "__main__":
    main(sys.argv[1])
