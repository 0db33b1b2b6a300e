#!/usr/bin/env python3
"""Draws the product's own mark into PNG files: a rounded blue square holding a white "Q" whose
ring is a turning arrow (backup and sync in one sign). No outside artwork or library: the shapes
are sampled 4 x 4 per pixel and written with zlib.

    python3 make-artwork.py      # writes logo.png (256 px) and Light.png (64 px, the tray icon)
"""
import math
import os
import struct
import zlib

TOP = (0x3B, 0x7B, 0xF0)
BOTTOM = (0x1A, 0x45, 0xB0)
WHITE = (0xFF, 0xFF, 0xFF)

MARGIN, CORNER = 0.04, 0.22
CENTRE, OUTER, INNER = (0.5, 0.5), 0.29, 0.185
GAP_START = 300.0  # degrees, clockwise from the right; the ring runs from 0 to here
TAIL_FROM, TAIL_TO, TAIL_HALF = (0.58, 0.63), (0.75, 0.77), 0.05


def in_rounded_square(x, y):
    lo, hi = MARGIN, 1 - MARGIN
    if not (lo <= x <= hi and lo <= y <= hi):
        return False
    cx = min(max(x, lo + CORNER), hi - CORNER)
    cy = min(max(y, lo + CORNER), hi - CORNER)
    return (x - cx) ** 2 + (y - cy) ** 2 <= CORNER ** 2


def in_ring(x, y):
    dx, dy = x - CENTRE[0], y - CENTRE[1]
    r = math.hypot(dx, dy)
    if not (INNER <= r <= OUTER):
        return False
    angle = math.degrees(math.atan2(dy, dx)) % 360
    return angle <= GAP_START


def in_triangle(p, a, b, c):
    def side(p1, p2, p3):
        return (p1[0] - p3[0]) * (p2[1] - p3[1]) - (p2[0] - p3[0]) * (p1[1] - p3[1])
    d1, d2, d3 = side(p, a, b), side(p, b, c), side(p, c, a)
    negative = d1 < 0 or d2 < 0 or d3 < 0
    positive = d1 > 0 or d2 > 0 or d3 > 0
    return not (negative and positive)


def polar(radius, degrees):
    t = math.radians(degrees)
    return (CENTRE[0] + radius * math.cos(t), CENTRE[1] + radius * math.sin(t))


ARROW = (polar(INNER - 0.075, GAP_START), polar(OUTER + 0.075, GAP_START),
         polar((INNER + OUTER) / 2, GAP_START + 38))


def in_tail(x, y):
    (ax, ay), (bx, by) = TAIL_FROM, TAIL_TO
    vx, vy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((x - ax) * vx + (y - ay) * vy) / (vx * vx + vy * vy)))
    px, py = ax + t * vx, ay + t * vy
    return (x - px) ** 2 + (y - py) ** 2 <= TAIL_HALF ** 2


def in_mark(x, y):
    return in_ring(x, y) or in_triangle((x, y), *ARROW) or in_tail(x, y)


def render(size, samples=4):
    rows = []
    for j in range(size):
        row = bytearray([0])  # filter: none
        for i in range(size):
            square = mark = 0
            for sj in range(samples):
                for si in range(samples):
                    x = (i + (si + 0.5) / samples) / size
                    y = (j + (sj + 0.5) / samples) / size
                    if in_rounded_square(x, y):
                        square += 1
                        if in_mark(x, y):
                            mark += 1
            total = samples * samples
            alpha = square / total
            if square == 0:
                row += bytes(4)
                continue
            t = j / max(1, size - 1)
            base = [TOP[k] + (BOTTOM[k] - TOP[k]) * t for k in range(3)]
            share = mark / square
            colour = [round(base[k] + (WHITE[k] - base[k]) * share) for k in range(3)]
            row += bytes(colour + [round(alpha * 255)])
        rows.append(bytes(row))
    return b"".join(rows)


def write_png(path, size):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    data = zlib.compress(render(size), 9)
    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", data) + chunk(b"IEND", b""))


if __name__ == "__main__":
    here = os.path.dirname(os.path.abspath(__file__))
    write_png(os.path.join(here, "logo.png"), 256)
    write_png(os.path.join(here, "Light.png"), 64)
