#!/usr/bin/env python3
"""The catalog check on a tree whose translation is incomplete: it fails, names the text without a
translation and the one whose placeholder changed, and names nothing else.

usage: check_catalog_test.py CHECKER LUPDATE FIXTURE_ROOT
"""
import subprocess
import sys

checker, lupdate, root = sys.argv[1:4]
run = subprocess.run([sys.executable, checker, lupdate, root], capture_output=True, text=True)
expected = [
    "fixture_de.ts: fixture: the placeholders of 'Hello %1' (1) differ in 'Hallo %2' (2)",
    "fixture_de.ts: fixture: no translation of 'Missing'",
]
lines = run.stdout.splitlines()
problems = []
if run.returncode != 1:
    problems.append("exit code %d, not 1" % run.returncode)
if lines != expected:
    problems.append("said %r, not %r" % (lines, expected))
if problems:
    print("\n".join(problems))
    print(run.stderr)
    sys.exit(1)
