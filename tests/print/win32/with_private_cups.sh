#!/usr/bin/env bash
# Runs a Windows test program (under the emulator given with it) against the private CUPS that
# the fixture print_cups_start made in DIR: wine's spooler reaches CUPS through CUPS_SERVER, and
# the program finds the capture printer's folder on wine's drive Z:.
#   with_private_cups.sh DIR COMMAND...
set -euo pipefail
dir=${1:?private CUPS folder}
shift
# shellcheck source=/dev/null
. "$dir/env"
export CUPS_SERVER=$CUPS_MAIN CUPS_SERVERROOT=$dir/client
unset PRINTER LPDEST
export SOLVANTA_TEST_CAPTURE_DIR="Z:$CAPTURE_DIR"
exec "$@"
