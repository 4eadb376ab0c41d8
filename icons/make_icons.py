#!/usr/bin/env python3
# Draws the tray and bundle icons (run inside icons/); the outputs are committed.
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

# Bundle formats, both holding the PNGs as they are.
p32 = open("32x32.png", "rb").read()
p128 = open("128x128.png", "rb").read()
body = b"".join(t + struct.pack(">I", len(d) + 8) + d for t, d in [(b"icp5", p32), (b"ic07", p128)])
open("icon.icns", "wb").write(b"icns" + struct.pack(">I", len(body) + 8) + body)
images = [(32, p32), (128, p128)]
head = struct.pack("<HHH", 0, 1, len(images))
offset, dirs, data = 6 + 16 * len(images), b"", b""
for size, d in images:
    dirs += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(d), offset + len(data))
    data += d
open("icon.ico", "wb").write(head + dirs + data)
