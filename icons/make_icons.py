#!/usr/bin/env python3
# Draws the product's mark, a "Q" whose tail is a quill, into the window, tray and desktop-entry
# icons (a white mark on a teal disc) and the panel header's logo (the white mark alone, as a PNG
# and as the vector image the header shows at any scale). Run inside icons/; the outputs are
# committed.
import math, struct, zlib

TEAL = (0x01, 0x9D, 0xB9)
WHITE = (0xFF, 0xFF, 0xFF)

# The mark on a 64-unit square.
RING = (29.0, 29.0, 21.0, 14.0)  # centre x, centre y, outer and inner radius
# The quill: a leaf from inside the ring out past its lower right, two quadratic curves.
QUILL = ((30.0, 30.0), (53.0, 35.0), (59.0, 59.0), (35.0, 53.0))  # start, control, tip, control
# The quill's slit, from the tip along its middle; only where the mark is drawn large enough for
# it to show as a line (at the header's and the tray's sizes it would blur the tail).
SLIT = ((59.0, 59.0), (45.0, 45.0), 1.6)  # from, to, half width
SLIT_FROM = 96  # pixels


def quad(p0, c, p1, steps=24):
    return [((1 - t) ** 2 * p0[0] + 2 * (1 - t) * t * c[0] + t * t * p1[0],
             (1 - t) ** 2 * p0[1] + 2 * (1 - t) * t * c[1] + t * t * p1[1])
            for t in (i / steps for i in range(steps + 1))]


QUILL_POLY = quad(QUILL[0], QUILL[1], QUILL[2]) + quad(QUILL[2], QUILL[3], QUILL[0])[1:]


def inside_poly(x, y, poly):
    hit = False
    for (x1, y1), (x2, y2) in zip(poly, poly[1:] + poly[:1]):
        if (y1 > y) != (y2 > y) and x < x1 + (y - y1) * (x2 - x1) / (y2 - y1):
            hit = not hit
    return hit


def near_segment(x, y, a, b, half):
    (ax, ay), (bx, by) = a, b
    t = max(0.0, min(1.0, ((x - ax) * (bx - ax) + (y - ay) * (by - ay)) / ((bx - ax) ** 2 + (by - ay) ** 2)))
    return math.hypot(x - (ax + t * (bx - ax)), y - (ay + t * (by - ay))) <= half


def in_mark(u, v, slit):
    cx, cy, ro, ri = RING
    r = math.hypot(u - cx, v - cy)
    if inside_poly(u, v, QUILL_POLY):
        return not (slit and near_segment(u, v, SLIT[0], SLIT[1], SLIT[2]))
    return ri <= r <= ro


def in_disc(u, v):
    return math.hypot(u - 32.0, v - 32.0) <= 32.0


def render(size, on_disc):
    n = 6  # samples per pixel along each axis
    # On the disc the mark is drawn smaller, so that it keeps clear of the disc's edge.
    scale, offset = (0.72, 32.0 * 0.28) if on_disc else (1.0, 0.0)
    rows = []
    for y in range(size):
        row = bytearray([0])
        for x in range(size):
            disc = mark = 0
            for j in range(n):
                for i in range(n):
                    u = (x + (i + 0.5) / n) * 64.0 / size
                    v = (y + (j + 0.5) / n) * 64.0 / size
                    if on_disc and not in_disc(u, v):
                        continue
                    disc += 1
                    if in_mark((u - offset) / scale, (v - offset) / scale, size >= SLIT_FROM):
                        mark += 1
            if on_disc:
                a = disc / (n * n)
                m = mark / disc if disc else 0.0
                col = tuple(round(t + (w - t) * m) for t, w in zip(TEAL, WHITE))
            else:
                a, col = mark / (n * n), WHITE
            row += bytes([*col, round(a * 255)])
        rows.append(bytes(row))
    return b"".join(rows)


def png(size, path, on_disc):
    def chunk(t, d):
        c = struct.pack(">I", len(d)) + t + d
        return c + struct.pack(">I", zlib.crc32(t + d) & 0xFFFFFFFF)
    data = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
    data += chunk(b"IDAT", zlib.compress(render(size, on_disc), 9)) + chunk(b"IEND", b"")
    open(path, "wb").write(data)


def svg(path):
    cx, cy, ro, ri = RING
    (x0, y0), (c1x, c1y), (x1, y1), (c2x, c2y) = QUILL
    # The header draws it 18 and 20 px high: no slit.
    text = f"""<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 64 64">
<g fill="#fff" fill-rule="evenodd">
<path d="M{cx - ro} {cy}a{ro} {ro} 0 1 0 {2 * ro} 0a{ro} {ro} 0 1 0 {-2 * ro} 0zM{cx - ri} {cy}a{ri} {ri} 0 1 1 {2 * ri} 0a{ri} {ri} 0 1 1 {-2 * ri} 0z"/>
<path d="M{x0} {y0}Q{c1x} {c1y} {x1} {y1}Q{c2x} {c2y} {x0} {y0}z"/>
</g>
</svg>
"""
    open(path, "w").write(text)


png(32, "32x32.png", True)
png(128, "128x128.png", True)
png(64, "../webview/public/brand/logo-white.png", False)
svg("../webview/public/brand/logo-white.svg")
