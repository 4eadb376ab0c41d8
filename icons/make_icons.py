#!/usr/bin/env python3
# Draws the window and desktop-entry icons (run inside icons/); the outputs are committed.
import zlib, struct, math, sys
def png(size, path):
    s = size
    rows = []
    for y in range(s):
        row = bytearray([0])
        for x in range(s):
            cx = cy = (s - 1) / 2
            dx, dy = x - cx, y - cy
            r = math.hypot(dx, dy) / (s / 2)
            # disc with a soft edge, a white ring and a tail stroke (a "Q")
            a = max(0.0, min(1.0, (1.0 - r) * s / 2))
            col = (0x2e, 0x7d, 0x6b)
            ring = abs(r - 0.52) < 0.11
            tail = (dx > 0 and dy > 0 and abs(dx - dy) < s * 0.06 and 0.35 < r < 0.85)
            if ring or tail:
                col = (0xff, 0xff, 0xff)
            row += bytes([col[0], col[1], col[2], int(round(a * 255))])
        rows.append(bytes(row))
    raw = b"".join(rows)
    def chunk(t, d):
        c = struct.pack(">I", len(d)) + t + d
        return c + struct.pack(">I", zlib.crc32(t + d) & 0xffffffff)
    data = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", s, s, 8, 6, 0, 0, 0))
    data += chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")
    open(path, "wb").write(data)
png(32, "32x32.png")
png(128, "128x128.png")

