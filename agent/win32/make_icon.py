#!/usr/bin/env python3
"""Makes the Windows Agent's icon file from the Agent's own picture (agent/resources/icon.svg).

usage: make_icon.py [SVG] [ICO]    (default: agent/resources/icon.svg -> agent/win32/agent.ico)

Each size is drawn by rsvg-convert (librsvg2-bin) from the picture itself, not scaled from
another size, so the small ones stay sharp. The sizes up to 64 pixels are stored as 32-bit
bitmaps with their alpha channel and an AND mask for the programs that read only the mask; the
256-pixel one as PNG, as Windows reads it at that size. The result is committed: the build only
compiles it into the program (agent.rc), so it needs neither this script nor rsvg-convert.
"""
import os
import struct
import subprocess
import sys
import zlib

BITMAP_SIZES = (16, 20, 24, 32, 40, 48, 64)
PNG_SIZE = 256


def render(svg, size):
    """The picture at size x size as PNG bytes."""
    return subprocess.run(["rsvg-convert", "--width", str(size), "--height", str(size),
                           "--format", "png", svg], check=True, capture_output=True).stdout


def decode_png(data):
    """(width, height, rows of RGBA bytes, top row first) of an 8-bit RGBA or RGB (then opaque),
    non-interlaced PNG."""
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG")
    at, idat, header = 8, b"", None
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        at += 12 + length
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        elif kind == b"IEND":
            break
    width, height, depth, colour, _, _, interlace = header
    if depth != 8 or colour not in (2, 6) or interlace != 0:
        raise ValueError("rsvg-convert gave a PNG other than 8-bit RGBA or RGB (%d, %d, %d)"
                         % (depth, colour, interlace))
    raw = zlib.decompress(idat)
    step = 4 if colour == 6 else 3
    stride = width * step
    rows, previous, at = [], bytearray(stride), 0
    for _ in range(height):
        kind, line = raw[at], bytearray(raw[at + 1:at + 1 + stride])
        at += 1 + stride
        for i in range(stride):
            left = line[i - step] if i >= step else 0
            up = previous[i]
            corner = previous[i - step] if i >= step else 0
            if kind == 1:
                line[i] = (line[i] + left) & 255
            elif kind == 2:
                line[i] = (line[i] + up) & 255
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 255
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                line[i] = (line[i] + (left if pa <= pb and pa <= pc else up if pb <= pc else corner)) & 255
            elif kind != 0:
                raise ValueError("unknown PNG filter %d" % kind)
        previous = line
        if step == 3:
            line = b"".join(bytes(line[x:x + 3]) + b"\xff" for x in range(0, stride, 3))
        rows.append(bytes(line))
    return width, height, rows


def icon_bitmap(width, height, rows):
    """The entry's image: BITMAPINFOHEADER (twice the height: the colour and the mask), the
    colour rows bottom up in BGRA, then the AND mask (1 where the pixel is fully transparent)."""
    header = struct.pack("<IiiHHIIiiII", 40, width, height * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    colour = b"".join(bytes(b for i in range(0, len(row), 4)
                            for b in (row[i + 2], row[i + 1], row[i], row[i + 3]))
                      for row in reversed(rows))
    mask_stride = ((width + 31) // 32) * 4
    mask = b""
    for row in reversed(rows):
        bits = bytearray(mask_stride)
        for x in range(width):
            if row[x * 4 + 3] == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bytes(bits)
    return header + colour + mask


def main(argv):
    root = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
    svg = argv[1] if len(argv) > 1 else os.path.join(root, "agent", "resources", "icon.svg")
    ico = argv[2] if len(argv) > 2 else os.path.join(root, "agent", "win32", "agent.ico")
    images = []
    for size in BITMAP_SIZES:
        width, height, rows = decode_png(render(svg, size))
        images.append((size, icon_bitmap(width, height, rows)))
    images.append((PNG_SIZE, render(svg, PNG_SIZE)))
    # ICONDIR, one ICONDIRENTRY per image (0 stands for 256), then the images.
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, image in images:
        side = size if size < 256 else 0
        out += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(image), offset)
        offset += len(image)
    out += b"".join(image for _, image in images)
    with open(ico, "wb") as f:
        f.write(out)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
