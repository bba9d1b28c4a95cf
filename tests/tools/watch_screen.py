#!/usr/bin/env python3
"""Reads the emulated watch's screen frames (ROOT/tmp/screen/frame-NNNNNN.png).

watch_screen.py ROOT TEXT   the first frame whose title line 2 shows TEXT: prints its
                            name and the number of pixels in the colours of the
                            on-screen log (green info, red error) in it; status 1 when
                            no frame shows TEXT
watch_screen.py log PNG     the number of log-coloured pixels in one frame

Title line 2 is drawn in yellow from ROOT/res/images/font.png (96 glyph cells a row) at
the upper-left point of the circle inscribed in the screen, two glyph rows below the
first title line. A frame shows TEXT when every glyph cell of TEXT, and the blank cell
after it, differs from the yellow pixels there in at most a few pixels.
"""
import glob
import os
import struct
import sys
import zlib


def read_png(path):
    """(width, height, bytes per pixel, rows) of an 8-bit grey, RGB or RGBA PNG."""
    with open(path, "rb") as f:
        data = f.read()
    pos, idat, width, height, bpp = 8, b"", 0, 0, 0
    while pos < len(data):
        n, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + n]
        if kind == b"IHDR":
            width, height, _, colour = struct.unpack(">IIBB", body[:10])
            bpp = {0: 1, 2: 3, 6: 4}[colour]
        elif kind == b"IDAT":
            idat += body
        pos += 12 + n
    raw, stride = zlib.decompress(idat), width * bpp
    rows, prev = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(line)
        prev = line
    return width, height, bpp, rows


def log_pixels(frame):
    width, _, bpp, rows = frame
    n = 0
    for row in rows:
        for x in range(width):
            r, g, b = row[x * bpp], row[x * bpp + 1], row[x * bpp + 2]
            if b < 80 and ((g > 160 and r < 80) or (r > 160 and g < 80)):
                n += 1
    return n


def shows_title2(frame, font, text):
    width, _, bpp, rows = frame
    fw, fh, _, glyphs = font
    cw, ch = fw // 96, fh // 2
    r = width // 2
    x0 = r + int(r * -0.7071064345681316)
    y0 = r - int(r * 0.7071071278047935) + 2 * ch
    # each glyph cell, and the blank cell after the text, within a few pixels
    for k, c in enumerate(text + " "):
        cell = ord(c) - 0x20 if 0x20 <= ord(c) < 0x7F else 95
        wrong = 0
        for j in range(ch):
            for i in range(cw):
                x = x0 + k * cw + i
                p = rows[y0 + j][x * bpp:x * bpp + 3]
                yellow = p[0] > 128 and p[1] > 128 and p[2] < 100
                wrong += yellow != (glyphs[j][cell * cw + i] > 128)
        if wrong > 6:
            return False
    return True


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "log":
        print(log_pixels(read_png(sys.argv[2])))
        return 0
    if len(sys.argv) != 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    root, text = sys.argv[1], sys.argv[2]
    font = read_png(os.path.join(root, "res/images/font.png"))
    for path in sorted(glob.glob(os.path.join(root, "tmp/screen/frame-*.png"))):
        frame = read_png(path)
        if shows_title2(frame, font, text):
            print(os.path.basename(path), log_pixels(frame))
            return 0
    return 1


if __name__ == "__main__":
    sys.exit(main())
