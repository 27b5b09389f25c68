#!/usr/bin/env python3
"""Prints what a Unicode NSIS installer (solid LZMA, as packaging/windows makes it) does to the
registry, read from its own compiled header rather than from the script it was made from:

  write|ROOT|KEY|VALUE|DATA     one line per WriteRegStr/WriteRegDWORD of the installer
  regview|FLAG                  one line per SetRegView (FLAG: the KEY_WOW64_* access flag)
  string|TEXT                   one line per entry of the string table (--strings)

Variables in strings are shown as their names ($INSTDIR, $0...) or as $v<n> for other variables.
Only the installer's own header is read: the uninstaller's is another, compressed inside it."""
import lzma
import struct
import sys

SIGNATURE = b"\xef\xbe\xad\xdeNullsoftInst"
EW_SETFLAG, EW_WRITEREG = 13, 51
ENTRY_SIZE = 7 * 4  # opcode and six parameters
ROOTS = {0x80000000: "HKCR", 0x80000001: "HKCU", 0x80000002: "HKLM", 0x80000003: "HKU"}
NAMES = {20: "$CMDLINE", 21: "$INSTDIR", 22: "$OUTDIR", 23: "$EXEDIR", 24: "$LANGUAGE"}


def header(path):
    data = open(path, "rb").read()
    at = data.find(SIGNATURE)
    if at < 4:
        raise SystemExit(f"{path}: not an NSIS installer")
    at -= 4
    header_size = struct.unpack("<I", data[at + 20:at + 24])[0]
    stream = data[at + 28:]
    props, dict_size = stream[0], struct.unpack("<I", stream[1:5])[0]
    lzma1 = {"id": lzma.FILTER_LZMA1, "dict_size": dict_size, "lc": props % 9,
             "lp": (props // 9) % 5, "pb": props // 45}
    try:
        out = lzma.LZMADecompressor(format=lzma.FORMAT_RAW, filters=[lzma1]).decompress(
            stream[5:], max_length=header_size + 4)
    except lzma.LZMAError as error:
        raise SystemExit(f"{path}: not compressed as one solid LZMA block ({error})")
    size = struct.unpack("<I", out[:4])[0]
    if size != header_size or len(out) < size + 4:
        raise SystemExit(f"{path}: the header is not a solid LZMA block of {header_size} bytes")
    return out[4:4 + size]


def main():
    path = sys.argv[1]
    h = header(path)
    blocks = [struct.unpack("<II", h[4 + 8 * k:12 + 8 * k]) for k in range(8)]
    entries_at, entries = blocks[2]
    strings_at = blocks[3][0]
    strings_end = blocks[4][0]

    def text(offset):
        p = strings_at + 2 * offset
        out = []
        while p + 2 <= strings_end:
            c = struct.unpack("<H", h[p:p + 2])[0]
            p += 2
            if c == 0:
                return "".join(out)
            if c in (1, 2, 3, 4):  # language, shell folder, variable, skip: one code unit follows
                n = struct.unpack("<H", h[p:p + 2])[0]
                p += 2
                if c == 3:
                    index = (n & 0x7F) | (((n >> 8) & 0x7F) << 7)
                    out.append(NAMES.get(index, f"${index}" if index < 10 else f"$v{index}"))
                elif c == 2:
                    out.append("${shell}")
                elif c == 1:
                    out.append("${lang}")
                else:
                    out.append(chr(n))
            else:
                out.append(chr(c))
        raise SystemExit(f"{path}: a string runs past the string table")

    if "--strings" in sys.argv[2:]:
        p = strings_at
        while p < strings_end:
            end = p
            while end < strings_end and h[end:end + 2] != b"\0\0":
                end += 2
            print("string|" + h[p:end].decode("utf-16le", errors="replace"))
            p = end + 2
    for k in range(entries):
        e = struct.unpack("<7i", h[entries_at + ENTRY_SIZE * k:entries_at + ENTRY_SIZE * (k + 1)])
        op, params = e[0], e[1:]
        if op == EW_WRITEREG:
            root = ROOTS.get(params[0] & 0xFFFFFFFF, hex(params[0] & 0xFFFFFFFF))
            # params[4] is the kind: 1 a string, 4 a DWORD whose text is in params[3] too.
            print("|".join(["write", root, text(params[1]), text(params[2]), text(params[3])]))
        elif op == EW_SETFLAG and params[0] == 12:  # the register view flag (exec_flags.alter_reg_view)
            print("regview|" + text(params[1]))


main()
