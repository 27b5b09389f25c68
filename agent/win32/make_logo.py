#!/usr/bin/env python3
"""Makes the product logo as a Windows bitmap from its picture (agent/resources/logo.svg), for the
Windows Agent's window and the Windows printer setup dialog, so that they show the logo the Linux
windows draw from the same picture.

usage: make_logo.py [SVG] [BMP]    (default: agent/resources/logo.svg -> agent/resources/logo.bmp)

Drawn by rsvg-convert (librsvg2-bin) at the picture's own size and stored as a 24-bit bitmap (the
banner is opaque). The result is committed: the build only compiles it into the programs, so it
needs neither this script nor rsvg-convert.
"""
import os
import struct
import subprocess
import sys

from make_icon import decode_png


def main(argv):
    root = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
    svg = argv[1] if len(argv) > 1 else os.path.join(root, "agent", "resources", "logo.svg")
    bmp = argv[2] if len(argv) > 2 else os.path.join(root, "agent", "resources", "logo.bmp")
    png = subprocess.run(["rsvg-convert", "--format", "png", svg], check=True,
                         capture_output=True).stdout
    width, height, rows = decode_png(png)
    stride = (width * 3 + 3) // 4 * 4
    pixels = b""
    # Bottom row first, BGR, each row padded to four bytes; transparent pixels come out white.
    for row in reversed(rows):
        line = bytearray()
        for x in range(width):
            r, g, b, a = row[x * 4:x * 4 + 4]
            line += bytes(((c * a + 255 * (255 - a)) // 255) for c in (b, g, r))
        pixels += bytes(line) + b"\0" * (stride - width * 3)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(pixels), 2835, 2835, 0, 0)
    head = struct.pack("<2sIHHI", b"BM", 14 + len(info) + len(pixels), 0, 0, 14 + len(info))
    with open(bmp, "wb") as f:
        f.write(head + info + pixels)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
