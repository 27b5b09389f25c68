#!/usr/bin/env python3
"""Makes the product logo as a Windows bitmap from its picture (agent/resources/logo.svg), for the
Windows Agent's window and the Windows printer setup dialog, so that they show the logo the Linux
windows draw from the same picture.

usage: make_logo.py    (agent/resources/logo.svg -> agent/resources/logo.bmp, and logo_de.bmp
                       with the subtitle's German from translations/solvanta_de.ts)

The Linux windows put the subtitle's translation into the picture when they draw it; Windows
shows a bitmap, so there is one per language, and the window takes the one of the user's.
Drawn by rsvg-convert (librsvg2-bin) at the picture's own size and stored as a 24-bit bitmap (the
banner is opaque). The result is committed: the build only compiles it into the programs, so it
needs neither this script nor rsvg-convert.
"""
import os
import struct
import subprocess
import sys
import tempfile

from make_icon import decode_png

SUBTITLE = "Virtual Channel Server"


def write_bitmap(svg_text, bmp):
    with tempfile.NamedTemporaryFile("w", suffix=".svg", encoding="utf-8") as svg:
        svg.write(svg_text)
        svg.flush()
        png = subprocess.run(["rsvg-convert", "--format", "png", svg.name], check=True,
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


def main(argv):
    root = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
    resources = os.path.join(root, "agent", "resources")
    with open(os.path.join(resources, "logo.svg"), encoding="utf-8") as f:
        svg = f.read()
    if ">%s<" % SUBTITLE not in svg:
        raise SystemExit("logo.svg has no subtitle \"%s\"" % SUBTITLE)
    write_bitmap(svg, os.path.join(resources, "logo.bmp"))
    sys.path.insert(0, os.path.join(root, "translations"))
    from ts_to_table import messages
    german = {source: text for _, source, text in
              messages(os.path.join(root, "translations", "solvanta_de.ts")) if text}
    if SUBTITLE not in german:
        raise SystemExit("solvanta_de.ts has no German for \"%s\"" % SUBTITLE)
    shown = german[SUBTITLE].replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
    write_bitmap(svg.replace(">%s<" % SUBTITLE, ">%s<" % shown),
                 os.path.join(resources, "logo_de.bmp"))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
