#!/usr/bin/env python3
"""Draws the built-in 64x64 RGBA window icon (a speech bubble on a dark
rounded square) and writes it as icon.png beside this script."""
import os, struct, zlib

W = H = 64

def inside_round_rect(x, y, x0, y0, x1, y1, r):
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r

rows = []
for y in range(H):
    row = bytearray([0])  # filter: none
    for x in range(W):
        px = (0, 0, 0, 0)
        if inside_round_rect(x + .5, y + .5, 2, 2, 62, 62, 12):
            px = (11, 13, 16, 255)
            bubble = inside_round_rect(x + .5, y + .5, 12, 14, 52, 42, 9)
            tail = 16 <= x <= 26 and 40 <= y <= 52 and (x - 16) >= (y - 40) * 0.8
            if bubble or tail:
                px = (138, 255, 6, 255)
                if bubble and 20 <= x <= 44 and y in (22, 23, 28, 29, 34, 35) and not (y >= 34 and x > 36):
                    px = (11, 13, 16, 255)
        row += bytes(px)
    rows.append(bytes(row))

def chunk(kind, data):
    c = struct.pack(">I", len(data)) + kind + data
    return c + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff)

png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", W, H, 8, 6, 0, 0, 0))
png += chunk(b"IDAT", zlib.compress(b"".join(rows), 9)) + chunk(b"IEND", b"")
with open(os.path.join(os.path.dirname(__file__), "icon.png"), "wb") as f:
    f.write(png)
