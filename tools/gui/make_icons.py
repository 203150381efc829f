#!/usr/bin/env python3
"""Writes tarvelo-on.ico and tarvelo-off.ico beside this script: a disc (green for emulation on,
grey for off) with a white wave, at 16, 32 and 48 pixels, drawn here with 4x4 supersampling."""
import math
import os
import struct


def pixel(size, x, y, on):
    """BGRA of one pixel, averaged over 4x4 samples."""
    total = [0.0, 0.0, 0.0, 0.0]
    for sy in range(4):
        for sx in range(4):
            u = (x + (sx + 0.5) / 4) / size * 2 - 1  # -1..1 across
            v = (y + (sy + 0.5) / 4) / size * 2 - 1  # -1..1 down
            r = math.hypot(u, v)
            if r > 0.94:
                continue
            colour = (60, 170, 70) if on else (140, 140, 140)
            if r > 0.80:
                colour = tuple(int(c * 0.7) for c in colour)  # the rim
            # A sine wave across the middle: the network, made worse.
            wave = 0.32 * math.sin(u * math.pi * 1.5)
            if abs(v - wave) < 0.13 and abs(u) < 0.72:
                colour = (255, 255, 255)
            for i, c in enumerate(colour):
                total[i] += c
            total[3] += 255
    n = 16.0
    alpha = total[3] / n
    if alpha == 0:
        return (0, 0, 0, 0)
    scale = 255.0 / total[3]  # colour per covered sample
    r, g, b = (total[i] * scale for i in range(3))
    return (int(b), int(g), int(r), int(alpha))


def image(size, on):
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    rows = []
    for y in reversed(range(size)):  # bottom-up
        rows.append(b"".join(struct.pack("<BBBB", *pixel(size, x, y, on)) for x in range(size)))
    mask_row = ((size + 31) // 32) * 4
    return header + b"".join(rows) + b"\0" * (mask_row * size)


def icon(on):
    sizes = [16, 32, 48]
    images = [image(s, on) for s in sizes]
    out = struct.pack("<HHH", 0, 1, len(sizes))
    offset = 6 + 16 * len(sizes)
    for s, data in zip(sizes, images):
        out += struct.pack("<BBBBHHII", s, s, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(images)


here = os.path.dirname(os.path.abspath(__file__))
for name, on in (("tarvelo-on.ico", True), ("tarvelo-off.ico", False)):
    with open(os.path.join(here, name), "wb") as f:
        f.write(icon(on))
