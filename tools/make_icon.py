#!/usr/bin/env python3
"""Draws the program icon (ui/Volmarin.ico): three registry entries on a
teal tile, the lowest being swept away. Run from the repository root."""
import struct
import zlib

SIZES = (16, 24, 32, 48, 64)
# Stored compressed: Windows Vista and later read PNG images in icons. The
# sizes a window loads at start stay bitmaps, so that nothing decodes them.
PNG_SIZES = (64,)
SAMPLES = 4  # per axis, for smooth edges

TEAL = (0x1F, 0x6F, 0x78)
WHITE = (0xF4, 0xF7, 0xF8)
ORANGE = (0xF0, 0x8A, 0x24)


def inside_round_rect(x, y, x0, y0, x1, y1, r):
    if x < x0 or x > x1 or y < y0 or y > y1:
        return False
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def colour_at(x, y):
    """x, y in 0..1; returns (r, g, b, a) or None."""
    # A diagonal sweep across the lowest entry.
    if 0.50 <= y <= 0.92 and abs((x - 0.18) - (0.92 - y) * 1.1) < 0.075 and x > 0.45:
        return ORANGE
    for top, right in ((0.20, 0.80), (0.42, 0.80), (0.64, 0.56)):
        if inside_round_rect(x, y, 0.20, top, right, top + 0.13, 0.04):
            return WHITE
    if inside_round_rect(x, y, 0.04, 0.04, 0.96, 0.96, 0.18):
        return TEAL
    return None


def render(size):
    rows = []
    for py in range(size):
        row = []
        for px in range(size):
            acc = [0, 0, 0, 0]
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    c = colour_at((px + (sx + 0.5) / SAMPLES) / size, (py + (sy + 0.5) / SAMPLES) / size)
                    if c:
                        acc[0] += c[0]; acc[1] += c[1]; acc[2] += c[2]; acc[3] += 255
            n = SAMPLES * SAMPLES
            alpha = acc[3] // n
            if alpha:
                covered = acc[3] // 255
                row.append((acc[2] // covered, acc[1] // covered, acc[0] // covered, alpha))
            else:
                row.append((0, 0, 0, 0))
        rows.append(row)
    return rows


def bmp_image(size):
    rows = render(size)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = b"".join(bytes(p) for row in reversed(rows) for p in row)
    mask_row = ((size + 31) // 32) * 4
    mask = b"\0" * (mask_row * size)
    return header + pixels + mask


def png_image(size):
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    # render() gives BGRA; PNG wants RGBA rows, each after a filter byte.
    raw = b"".join(b"\0" + b"".join(bytes((p[2], p[1], p[0], p[3])) for p in row)
                   for row in render(size))
    return (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


images = [png_image(s) if s in PNG_SIZES else bmp_image(s) for s in SIZES]
offset = 6 + 16 * len(images)
directory = b""
for size, data in zip(SIZES, images):
    directory += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
    offset += len(data)
with open("ui/Volmarin.ico", "wb") as out:
    out.write(struct.pack("<HHH", 0, 1, len(images)) + directory + b"".join(images))
