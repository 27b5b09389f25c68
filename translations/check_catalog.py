#!/usr/bin/env python3
"""Checks the translation sources against the code, with Qt's lupdate.

usage: check_catalog.py LUPDATE SOURCE_ROOT [--update]

lupdate reads the texts of the files in translations/sources.txt (tr() and translate() of the Qt
windows, Tr() and TrMark() of the code without Qt) into a copy of each translations/*.ts. Every
text the code has must have a finished translation whose placeholders (%1 ... %9) are those of
the English text; each one that has not is named and the check fails. With --update the copy
replaces the file (new texts come in unfinished, for the translator).
"""
import os
import shutil
import subprocess
import sys
import tempfile

# The catalog is read as the build reads it into its table: the same messages, the same
# placeholders.
from ts_to_table import messages, placeholders

ALIASES = "tr+=Tr,QT_TR_NOOP+=TrMark"


def problems(ts_path):
    found = []
    for name, source, text in messages(ts_path):
        if text is None:
            found.append("%s: no translation of %r" % (name, source))
        elif placeholders(source) != placeholders(text):
            found.append("%s: the placeholders of %r (%s) differ in %r (%s)"
                         % (name, source, " ".join(placeholders(source)) or "none", text,
                            " ".join(placeholders(text)) or "none"))
    return found


def main(argv):
    if len(argv) not in (3, 4) or (len(argv) == 4 and argv[3] != "--update"):
        sys.stderr.write(__doc__)
        return 2
    lupdate, root = argv[1], argv[2]
    update = len(argv) == 4
    folder = os.path.join(root, "translations")
    with open(os.path.join(folder, "sources.txt"), encoding="utf-8") as listing:
        sources = [os.path.join(root, line.strip()) for line in listing
                   if line.strip() and not line.startswith("#")]
    catalogs = sorted(f for f in os.listdir(folder) if f.endswith(".ts"))
    if not catalogs:
        sys.stderr.write("no translation sources in %s\n" % folder)
        return 1
    failed = False
    with tempfile.TemporaryDirectory() as work:
        for catalog in catalogs:
            copy = os.path.join(work, catalog)
            shutil.copy(os.path.join(folder, catalog), copy)
            run = subprocess.run([lupdate, "-silent", "-locations", "none", "-I", root,
                                  "-tr-function-alias", ALIASES] + sources + ["-ts", copy],
                                 capture_output=True, text=True)
            if run.returncode != 0:
                sys.stderr.write(run.stdout + run.stderr)
                return 1
            if update:
                shutil.copy(copy, os.path.join(folder, catalog))
            for problem in problems(copy):
                print("%s: %s" % (catalog, problem))
                failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
