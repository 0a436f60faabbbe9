#!/usr/bin/env python3
"""Draws the application icons into desktop/icons/.

    python3 desktop/tools/make_icons.py [<output folder>]

The mark is a dark rounded square holding a light "C" whose upper end turns
into a beak, with an amber eye: a corvid head read as the initial. Each size
is drawn from the shapes themselves (signed distances, one pixel of
anti-aliasing), so small sizes stay sharp instead of being scaled down.

Writes 32x32.png, 128x128.png, icon.png (256 pixels) and icon.ico (16, 24,
32, 48, 64, 128 and 256 pixels, each stored as a 32-bit PNG). Standard
library only; the output is the same bytes at every run.
"""

import math
import os
import struct
import sys
import zlib

ICO_SIZES = (16, 24, 32, 48, 64, 128, 256)
PNG_FILES = (("32x32.png", 32), ("128x128.png", 128), ("icon.png", 256))

# Colours, straight RGB.
TILE_TOP = (0x2C, 0x36, 0x4A)
TILE_BOTTOM = (0x14, 0x19, 0x24)
MARK = (0xEE, 0xF2, 0xF8)
EYE = (0xF2, 0xB3, 0x3D)

# Geometry in a unit square, y downwards.
TILE_MARGIN = 1.0 / 32.0
TILE_RADIUS = 0.22
RING_CENTRE = (0.50, 0.53)
RING_RADIUS = 0.255
RING_WIDTH = 0.115
# The opening of the "C", centred on the right: angles (degrees, y down)
# from -GAP_UP (upper end) to GAP_DOWN (lower end) stay open.
GAP_UP = 38.0
GAP_DOWN = 48.0
BEAK_LENGTH = 0.17
BEAK_DIRECTION = (1.0, 0.35)
# On the stroke, just behind the beak.
EYE_ANGLE = -62.0
EYE_RADIUS = 0.034


def rounded_box(px, py, half, radius):
    """Signed distance to a square of half-side `half` centred at 0.5."""
    qx = abs(px - 0.5) - (half - radius)
    qy = abs(py - 0.5) - (half - radius)
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    return outside + min(max(qx, qy), 0.0) - radius


def arc_points():
    cx, cy = RING_CENTRE
    up = math.radians(-GAP_UP)
    down = math.radians(GAP_DOWN)
    upper = (cx + RING_RADIUS * math.cos(up), cy + RING_RADIUS * math.sin(up))
    lower = (cx + RING_RADIUS * math.cos(down), cy + RING_RADIUS * math.sin(down))
    return up, down, upper, lower


def ring(px, py):
    """Signed distance to the "C": an arc of the ring with round ends."""
    cx, cy = RING_CENTRE
    dx, dy = px - cx, py - cy
    angle = math.atan2(dy, dx)
    up, down, upper, lower = arc_points()
    if up < angle < down:  # in the opening: distance to the nearer end
        d = min(math.hypot(px - upper[0], py - upper[1]),
                math.hypot(px - lower[0], py - lower[1]))
    else:
        d = abs(math.hypot(dx, dy) - RING_RADIUS)
    return d - RING_WIDTH / 2.0


def segment_side(px, py, ax, ay, bx, by):
    return (bx - ax) * (py - ay) - (by - ay) * (px - ax)


def triangle(px, py, a, b, c):
    """Signed distance to a triangle (negative inside)."""
    def seg(p, q):
        ex, ey = q[0] - p[0], q[1] - p[1]
        wx, wy = px - p[0], py - p[1]
        t = max(0.0, min(1.0, (wx * ex + wy * ey) / (ex * ex + ey * ey)))
        return math.hypot(wx - ex * t, wy - ey * t)

    d = min(seg(a, b), seg(b, c), seg(c, a))
    s1 = segment_side(px, py, *a, *b)
    s2 = segment_side(px, py, *b, *c)
    s3 = segment_side(px, py, *c, *a)
    inside = (s1 >= 0 and s2 >= 0 and s3 >= 0) or (s1 <= 0 and s2 <= 0 and s3 <= 0)
    return -d if inside else d


def beak(px, py):
    """The upper end of the "C" drawn out to a point, along the tangent."""
    up, _, upper, _ = arc_points()
    nx, ny = math.cos(up), math.sin(up)  # across the stroke at its end
    half = RING_WIDTH / 2.0
    a = (upper[0] + nx * half, upper[1] + ny * half)
    b = (upper[0] - nx * half, upper[1] - ny * half)
    dx, dy = BEAK_DIRECTION
    norm = math.hypot(dx, dy)
    tip = (upper[0] + dx / norm * BEAK_LENGTH, upper[1] + dy / norm * BEAK_LENGTH)
    return triangle(px, py, a, b, tip)


def eye(px, py):
    cx, cy = RING_CENTRE
    angle = math.radians(EYE_ANGLE)
    ex, ey = cx + RING_RADIUS * math.cos(angle), cy + RING_RADIUS * math.sin(angle)
    return math.hypot(px - ex, py - ey) - EYE_RADIUS


def coverage(distance, size):
    """Share of a pixel inside a shape, from the distance in pixels."""
    return max(0.0, min(1.0, 0.5 - distance * size))


def over(dst, src, alpha):
    return tuple(d + (s - d) * alpha for d, s in zip(dst, src))


def render(size):
    """Rows of straight RGBA bytes."""
    rows = []
    half = 0.5 - TILE_MARGIN
    for y in range(size):
        row = bytearray()
        py = (y + 0.5) / size
        shade = min(1.0, max(0.0, (py - TILE_MARGIN) / (1.0 - 2 * TILE_MARGIN)))
        tile = over(TILE_TOP, TILE_BOTTOM, shade)
        for x in range(size):
            px = (x + 0.5) / size
            a_tile = coverage(rounded_box(px, py, half, TILE_RADIUS), size)
            if a_tile <= 0.0:
                row += b"\0\0\0\0"
                continue
            colour = tile
            mark = min(ring(px, py), beak(px, py))
            colour = over(colour, MARK, coverage(mark, size))
            colour = over(colour, EYE, coverage(eye(px, py), size))
            row += bytes(int(round(c)) for c in colour) + bytes([int(round(a_tile * 255))])
        rows.append(bytes(row))
    return rows


def png_chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def png(size):
    raw = b"".join(b"\0" + row for row in render(size))
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", header) +
            png_chunk(b"IDAT", zlib.compress(raw, 9)) + png_chunk(b"IEND", b""))


def ico(images):
    """An icon group whose images are stored as PNG, smallest first."""
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    data = b""
    for size, image in images:
        side = 0 if size == 256 else size  # 0 stands for 256
        out += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(image), offset + len(data))
        data += image
    return out + data


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "icons")
    os.makedirs(folder, exist_ok=True)
    images = {size: png(size) for size in ICO_SIZES}
    outputs = [(name, images[size]) for name, size in PNG_FILES]
    outputs.append(("icon.ico", ico([(size, images[size]) for size in ICO_SIZES])))
    for name, data in outputs:
        path = os.path.join(folder, name)
        with open(path + ".tmp", "wb") as f:
            f.write(data)
        os.replace(path + ".tmp", path)
        print(f"{os.path.normpath(path)}: {len(data)} octets")


if __name__ == "__main__":
    main()
