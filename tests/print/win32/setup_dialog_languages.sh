#!/usr/bin/env bash
# Runs the setup dialog's test once per display language, one after the other on the one display
# xvfb-run started this on, so that both open their windows on the same desktop. Wine takes the
# display language from LC_ALL; the test is told in SOLVANTA_TEST_UI_LANGUAGE which one to expect.
#   setup_dialog_languages.sh CUPS_DIR COMMAND...   (the test program under its emulator)
set -uo pipefail
here=$(dirname "$0")
cups=${1:?private CUPS folder}
shift
[ $# -gt 0 ] || { echo "usage: $0 CUPS_DIR COMMAND..." >&2; exit 2; }
status=0
for case in "en C" "de de_DE.UTF-8"; do
  read -r language locale <<<"$case"
  echo "--- the setup dialog in the language $language (LC_ALL=$locale)"
  # Set for the test program only: the shell scripts between need no such locale of their own.
  "$here/with_private_cups.sh" "$cups" env LC_ALL="$locale" SOLVANTA_TEST_UI_LANGUAGE="$language" \
    SOLVANTA_TEST_DISPLAY=1 "$@" --gtest_filter=PrintModule.SetupShowsTheDialogOnce || status=1
done
exit $status
