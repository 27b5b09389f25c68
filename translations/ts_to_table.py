#!/usr/bin/env python3
"""Compiles the finished translations of a Qt translation source (.ts) into the C++ table that
runtime/translate.cpp searches, for the code that has no Qt.

usage: ts_to_table.py INPUT.ts OUTPUT.cpp ARRAY_NAME

The table holds each English text once, sorted by its UTF-8 bytes. The same English text in two
contexts must have the same translation (the table has no contexts); anything else is an error,
as is a translation whose placeholders (%1 ... %9) differ from its source's.
"""
import re
import sys
import xml.etree.ElementTree as ET

PLACEHOLDER = re.compile(r"%%|%([1-9])")


def placeholders(text):
    return sorted({m.group(1) for m in PLACEHOLDER.finditer(text) if m.group(1)})


def messages(path):
    """(context, source, translation or None) for every current message of the file."""
    for context in ET.parse(path).getroot().iter("context"):
        name = context.findtext("name") or ""
        for message in context.iter("message"):
            source = message.findtext("source") or ""
            node = message.find("translation")
            kind = node.get("type") if node is not None else "unfinished"
            if kind in ("obsolete", "vanished"):
                continue
            text = node.text if node is not None else None
            yield name, source, (text if kind != "unfinished" and text else None)


def c_string(text):
    out = []
    for byte in text.encode("utf-8"):
        if 32 <= byte < 127 and byte not in (ord('"'), ord("\\"), ord("?")):
            out.append(chr(byte))
        else:
            out.append("\\%03o" % byte)
    return '"' + "".join(out) + '"'


def main(argv):
    if len(argv) != 4:
        sys.stderr.write(__doc__)
        return 2
    source_path, output_path, array = argv[1:]
    table = {}
    errors = []
    for context, source, translation in messages(source_path):
        if translation is None:
            continue
        if placeholders(source) != placeholders(translation):
            errors.append("%s: placeholders of %r differ in its translation %r"
                          % (context, source, translation))
        if source in table and table[source] != translation:
            errors.append("%r has two translations: %r and %r" % (source, table[source], translation))
        table[source] = translation
    if errors:
        for error in errors:
            sys.stderr.write("%s: %s\n" % (source_path, error))
        return 1
    rows = sorted(table.items(), key=lambda item: item[0].encode("utf-8"))
    lines = ["// Made by translations/ts_to_table.py from %s; do not edit." % source_path.split("/")[-1],
             '#include "runtime/translation_catalog.h"',
             "",
             "namespace tolvik {",
             "",
             "const TCatalogEntry %s[] = {" % array]
    for source, translation in rows:
        lines.append("    {%s, %s}," % (c_string(source), c_string(translation)))
    if not rows:
        lines.append('    {"", ""},')
    lines += ["};", "const std::size_t %sSize = %d;" % (array, len(rows)), "", "} // namespace tolvik", ""]
    with open(output_path, "w", encoding="ascii") as out:
        out.write("\n".join(lines))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
