#!/usr/bin/env bash
# The Windows installer: makes it (scripts/package-windows.sh) and checks it.
#
#   - its contents, unpacked with 7z, are the build's files (without their debugging
#     information) byte for byte, the Agent exactly when the build has it, and the settings files
#     of packaging/windows;
#   - what it writes to the registry, read out of its compiled header (nsis_header.py), are the
#     keys and values the programs read, taken here from their sources so that a rename on either
#     side breaks the test: the installation key's TargetDir_x86 (the channel library loader),
#     LogKey and DebugPath (the logging settings), the Agent's Run value name, all in the 32-bit
#     view; the Add/Remove Programs entry; a LogKey made at install, never the public one;
#   - the same check refuses writes with one thing changed, and an installer made from the script
#     with the loader's value renamed (the check can fail);
#   - install and uninstall, silently, under 32-bit wine (scripts/install-deps.sh installs it):
#     every file and registry value in place, nothing left after the uninstall.
# Usage: tests/install/windows-installer-test.sh [--build DIR]
set -euo pipefail
cd "$(dirname "$0")/../.."

build="build-win32"
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=${2:?--build needs a folder}; shift 2 ;;
    *) echo "usage: $0 [--build DIR]" >&2; exit 64 ;;
  esac
done
for tool in 7z makensis python3 i686-w64-mingw32-strip; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done

started=$SECONDS
step() { echo "== $* ($((SECONDS - started)) s)"; }
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

step "making the installer"
scripts/package-windows.sh --build "$build"
version=$(sed -n 's/^set(SOLVANTA_PACKAGE_VERSION "\([0-9.]*\)".*/\1/p' cmake/Packaging.cmake)
installer=$build/packages/solvanta-channels-$version-setup.exe
[ -f "$installer" ] || { echo "no installer at $installer" >&2; exit 1; }
bin=$build/bin
nsi=packaging/windows/solvanta-channels.nsi
work=$(mktemp -d "${TMPDIR:-/tmp}/solvanta-wininst.XXXXXX")
trap 'rm -rf "$work" packaging/windows/.mutant.nsi' EXIT

# --- contents -------------------------------------------------------------------------------
step "contents of $installer"
7z x -y -o"$work/unpacked" "$installer" >"$work/7z.log" 2>&1 ||
  { cat "$work/7z.log" >&2; echo "7z cannot unpack $installer" >&2; exit 1; }
# file in the installer | where it comes from (a build file is compared without debug information)
expected=(
  "Solvanta.Channels.dll|$bin/Solvanta.Channels.dll"
  "Solvanta.Channels.Print.dll|$bin/Solvanta.Channels.Print.dll"
  "Solvanta.Channels.GwConnector.exe|$bin/Solvanta.Channels.GwConnector.exe"
  "solvanta-print.exe|$bin/solvanta-print.exe"
  "Solvanta.Channels.ini|packaging/windows/Solvanta.Channels.ini"
  "Solvanta.Channels.GwConnector.ini|packaging/windows/Solvanta.Channels.GwConnector.ini"
  "Pylox.ini|packaging/windows/Pylox.ini"
)
agent=Solvanta.Channels.Agent.exe
with_agent=0
[ -f "$bin/$agent" ] && with_agent=1 && expected+=("$agent|$bin/$agent")
# Byte for byte but for the time stamp and checksum of a PE header, which strip writes anew.
same_file() {
  python3 - "$1" "$2" <<'PY'
import struct, sys
def body(path):
    d = bytearray(open(path, "rb").read())
    if d[:2] == b"MZ" and len(d) > 0x40:
        pe = struct.unpack_from("<I", d, 0x3C)[0]
        if d[pe:pe + 4] == b"PE\0\0":
            d[pe + 8:pe + 12] = bytes(4)    # TimeDateStamp
            d[pe + 88:pe + 92] = bytes(4)   # CheckSum of the optional header
    return bytes(d)
sys.exit(0 if body(sys.argv[1]) == body(sys.argv[2]) else 1)
PY
}
for entry in "${expected[@]}"; do
  name=${entry%%|*}
  source=${entry#*|}
  found=$(find "$work/unpacked" -type f -name "$name" | head -1)
  if [[ "$source" == "$bin/"* ]]; then
    i686-w64-mingw32-strip --strip-debug -o "$work/expected.bin" "$source"
    source_file=$work/expected.bin
  else
    source_file=$source
  fi
  if [ -z "$found" ]; then
    fail "$name is not in the installer"
  elif ! same_file "$found" "$source_file"; then
    fail "$name in the installer differs from $source"
  else
    echo "  $name = $source"
  fi
done
if [ "$with_agent" = 0 ]; then
  echo "  NOTE: $bin/$agent does not exist: the installer was made without the Agent"
  find "$work/unpacked" -name "$agent" | grep -q . && fail "the installer holds an Agent the build lacks"
fi
rm -rf "$work/unpacked"

# --- registry names -------------------------------------------------------------------------
# A C++ string constant's text (NAME = "..." or L"...", on its line or the next), \\ read as \.
constant() { # file name
  local value
  value=$(awk -v name="$2" '
    found { line = line $0 }
    !found && $0 ~ ("[ *]" name " *=") { found = 1; line = $0 }
    found && line ~ /;/ { print line; exit }' "$1" |
    sed -n 's/^[^"]*L\{0,1\}"\(.*\)";.*/\1/p' | sed 's/\\\\/\\/g')
  [ -n "$value" ] || { echo "cannot read $2 from $1" >&2; exit 1; }
  printf '%s' "$value"
}
strip_slashes() { local k=${1#\\}; printf '%s' "${k%\\}"; }
key32=$(strip_slashes "$(constant sdk/channel_library.h SDK_KEY32)")
key64=$(strip_slashes "$(constant sdk/channel_library.h SDK_KEY64)")
target_value=$(constant sdk/channel_library.h SDK_TARGET_DIR_VALUE)
log_key=$(strip_slashes "$(constant runtime/log_config.h LOG_SETTINGS_KEY)")
log_key_wow=$(strip_slashes "$(constant runtime/log_config.h LOG_SETTINGS_KEY_WOW64)")
log_key_value=$(constant runtime/log_config.h LOG_KEY_VALUE)
debug_path_value=$(constant runtime/log_config.h LOG_DEBUG_PATH_VALUE)
run_key=$(constant agent/win32/run_key_autostart.h RUN_KEY_PATH)
run_value=$(constant agent/win32/run_key_autostart.h RUN_VALUE_NAME)
login_argument=$(constant agent/win32/run_key_autostart.h MACHINE_LOGIN_ARGUMENT)
public_key=$(sed -n 's/^LogKey=//p' tools/registry.ini)
[ -n "$public_key" ] || { echo "tools/registry.ini names no public LogKey" >&2; exit 1; }

# The installer writes the plain paths in the 32-bit view: that is where the code's Wow6432Node
# paths lead on 64-bit Windows, so each pair must be the same key with and without the node.
same_view() { # wow plain
  local wow plain
  wow=$(printf '%s' "$1" | tr '[:upper:]' '[:lower:]')
  plain=$(printf '%s' "$2" | tr '[:upper:]' '[:lower:]')
  [ "$wow" = "software\\wow6432node\\${plain#software\\}" ]
}
same_view "$key32" "$key64" || fail "the loader's keys '$key32' and '$key64' are not one key's two views"
same_view "$log_key_wow" "$log_key" ||
  fail "the logging keys '$log_key_wow' and '$log_key' are not one key's two views"

# Checks what an installer writes to the registry, as nsis_header.py reads it out of the
# installer. Prints what is wrong and returns non-zero when anything is.
check_writes() { # file of nsis_header.py lines, version
  local s=$1 version=$2 bad=0
  # The data of the writes of ROOT\KEY VALUE; keys are named without regard to case.
  writes() {
    awk -F'|' -v root="$1" -v key="$2" -v value="$3" \
      '$1 == "write" && $2 == root && tolower($3) == tolower(key) && $4 == value { print $5 }' "$s"
  }
  local data
  data=$(writes HKLM "$key64" "$target_value")
  [ "$data" = '$INSTDIR\' ] ||
    { echo "  no write of HKLM\\$key64 $target_value = \$INSTDIR\\ (got '$data')"; bad=1; }
  data=$(writes HKLM "$log_key" "$log_key_value")
  if [ -z "$data" ]; then
    echo "  no write of HKLM\\$log_key $log_key_value"; bad=1
  elif [[ "$data" != \$* ]]; then
    echo "  $log_key_value is written as the fixed text '$data', not one made at install"; bad=1
  fi
  data=$(writes HKLM "$log_key" "$debug_path_value")
  [ -n "$data" ] || { echo "  no write of HKLM\\$log_key $debug_path_value"; bad=1; }
  if [ "$with_agent" = 1 ]; then
    data=$(writes HKLM "$run_key" "$run_value")
    [ "$data" = "\"\$INSTDIR\\$agent\" $login_argument" ] ||
      { echo "  no Run value '$run_value' starting the Agent (got '$data')"; bad=1; }
  fi
  local uninstall='Software\Microsoft\Windows\CurrentVersion\Uninstall\SolvantaChannels'
  local field want
  for field in "DisplayName|Solvanta Channels" "Publisher|Ostrel Software" \
    "DisplayVersion|$version" 'UninstallString|"$INSTDIR\Uninstall.exe"'; do
    want=${field#*|}
    data=$(writes HKLM "$uninstall" "${field%%|*}")
    [ "$data" = "$want" ] || { echo "  uninstall entry ${field%%|*} is '$data', not '$want'"; bad=1; }
  done
  # A 32-bit installer's own view is the 32-bit one; SetRegView 32 keeps it (flag 0), 64 would
  # move every write after it to where the 32-bit programs never look.
  grep -q '^regview|' "$s" || { echo "  the installer never chooses its registry view"; bad=1; }
  if grep '^regview|' "$s" | grep -qv '^regview|0$'; then
    echo "  the installer writes another registry view"; bad=1
  fi
  if grep -qF "$public_key" "$s"; then echo "  the installer holds the public log key"; bad=1; fi
  return $bad
}

step "registry writes of the installer"
python3 tests/install/nsis_header.py "$installer" --strings >"$work/header.txt"
if ! check_writes "$work/header.txt" "$version"; then
  grep -v '^string|' "$work/header.txt" >&2
  fail "the installer's registry writes are not the names the programs read"
else
  echo "  HKLM\\$key64 $target_value, HKLM\\$log_key $log_key_value and $debug_path_value," \
    "HKLM\\$run_key \"$run_value\", the uninstall entry (version $version): as the code reads them"
fi
# The uninstaller's header is packed inside the installer; its script is checked instead.
for removal in 'DeleteRegKey HKLM "${INSTALL_KEY}"' \
  'DeleteRegValue HKLM "${LOG_KEY}" "${LOG_KEY_VALUE}"' \
  'DeleteRegValue HKLM "${LOG_KEY}" "${LOG_DEBUG_PATH_VALUE}"' \
  'DeleteRegValue HKLM "${RUN_KEY}" "${RUN_VALUE}"' 'DeleteRegKey HKLM "${UNINSTALL_KEY}"'; do
  grep -qF "$removal" "$nsi" || fail "the uninstaller lacks: $removal"
done

# The check is only worth something if it refuses a wrong installer: one thing changed at a time.
step "the same check refuses writes with one thing changed"
# from <tab> to, in the lines nsis_header.py printed
tab=$'\t'
mutants=(
  "|$target_value|$tab|${target_value}x|"
  "\\Pylox|$tab\\Pylox2|"
  "|$log_key_value|\$$tab|$log_key_value|$public_key"
  "|$log_key|$debug_path_value|$tab|$log_key|DebugDir|"
  "regview|0${tab}regview|256"
  "|DisplayVersion|$version$tab|DisplayVersion|0.0.0"
)
[ "$with_agent" = 1 ] && mutants+=("|$run_value|\"$tab|$run_value|\"C:\\")
for mutant in "${mutants[@]}"; do
  from=${mutant%%"$tab"*}
  to=${mutant#*"$tab"}
  grep -qF -- "$from" "$work/header.txt" || { fail "the installer has no '$from' to change"; continue; }
  python3 -c 'import sys; t = open(sys.argv[1]).read(); open(sys.argv[2], "w").write(t.replace(sys.argv[3], sys.argv[4]))' \
    "$work/header.txt" "$work/mutant.txt" "$from" "$to"
  if check_writes "$work/mutant.txt" "$version" >/dev/null; then
    fail "writes with '$from' changed to '$to' pass the check"
  else
    echo "  refused: '$from' -> '$to'"
  fi
done
# And end to end: an installer made from the script with the loader's value renamed.
sed "s/^!define TARGET_DIR_VALUE \"$target_value\"/!define TARGET_DIR_VALUE \"${target_value}_old\"/" \
  "$nsi" >packaging/windows/.mutant.nsi
if cmp -s "$nsi" packaging/windows/.mutant.nsi; then
  fail "the script has no '!define TARGET_DIR_VALUE \"$target_value\"' to rename"
else
  agent_define=()
  [ "$with_agent" = 1 ] && agent_define=(-DAGENT)
  if (cd packaging/windows && makensis -V1 -NOCD -DBIN="$(realpath "../../$build/packages/stage")" \
    -DVERSION="$version" -DOUTFILE="$work/mutant.exe" "${agent_define[@]}" .mutant.nsi) >/dev/null; then
    python3 tests/install/nsis_header.py "$work/mutant.exe" >"$work/mutant-header.txt"
    if check_writes "$work/mutant-header.txt" "$version" >/dev/null; then
      fail "an installer writing ${target_value}_old passes the check"
    else
      echo "  refused: an installer made with $target_value renamed"
    fi
  else
    fail "makensis could not make the renamed installer"
  fi
  rm -f "$work/mutant.exe"
fi

# --- install and uninstall under wine -------------------------------------------------------
step "install and uninstall under wine"
# An NSIS installer is a 32-bit program: it needs wine's 32-bit loader (wine32:i386).
wine32=""
for candidate in "$(command -v wine || true)" /usr/lib/wine/wine; do
  [ -n "$candidate" ] && [ -x "$candidate" ] && { wine32=$candidate; break; }
done
if [ -z "$wine32" ] || ! dpkg --print-foreign-architectures 2>/dev/null | grep -qx i386; then
  fail "no 32-bit wine here (wine32:i386, scripts/install-deps.sh): install and uninstall not run"
else
  export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  wineserver=$(dirname "$wine32")/wineserver
  "$wine32" wineboot --init >/dev/null 2>&1 || true
  # Into the default folder, as a user who clicks through gets it (a /D= folder with a space
  # cannot be given: NSIS reads /D= only unquoted, and wine quotes an argument with a space).
  dir='C:\Program Files (x86)\Solvanta Channels'
  unix_dir="$WINEPREFIX/drive_c/Program Files (x86)/Solvanta Channels"
  "$wine32" "$installer" /S || fail "the silent install exited $?"
  for entry in "${expected[@]}" "Uninstall.exe|"; do
    name=${entry%%|*}
    [ "$name" = Pylox.ini ] && continue
    [ -f "$unix_dir/$name" ] || fail "$name is not installed in $dir"
  done
  reg() { "$wine32" reg query "$1" /v "$2" /reg:32 2>/dev/null | tr -d '\r' || true; }
  reg "HKLM\\$key64" "$target_value" | grep -qiF "$dir\\" || fail "$target_value is not $dir\\"
  key=$(reg "HKLM\\$log_key" "$log_key_value" | awk 'NF {v = $NF} END {print v}')
  [[ "$key" =~ ^[0-9a-f]{64}$ ]] || fail "$log_key_value is not 64 hexadecimal digits"
  [ "$with_agent" = 0 ] || reg "HKLM\\$run_key" "$run_value" | grep -qF "$agent\" $login_argument" ||
    fail "the Run value does not start the Agent with $login_argument"
  # The uninstaller copies itself out of the folder, starts the copy and returns at once (its
  # _?= that would keep it in place cannot be given for a folder with a space, as /D= above);
  # the wineserver ends when the copy has.
  "$wine32" "$unix_dir/Uninstall.exe" /S || fail "the silent uninstall exited $?"
  timeout 120 "$wineserver" -w || fail "the uninstaller did not end within 120 s"
  if [ -d "$unix_dir" ] && [ -n "$(ls -A "$unix_dir")" ]; then
    fail "files are left in $dir: $(ls "$unix_dir")"
  fi
  reg "HKLM\\$key64" "$target_value" | grep -qF "$target_value" && fail "$target_value is left"
  reg "HKLM\\$log_key" "$log_key_value" | grep -qF "$log_key_value" && fail "$log_key_value is left"
  reg "HKLM\\$run_key" "$run_value" | grep -qF "$run_value" && fail "the Run value is left"
  "$wineserver" -k >/dev/null 2>&1 || true
  [ "$failures" = 0 ] && echo "  installed silently into $dir (the files, $target_value, a LogKey" \
    "of its own, the Run value), uninstalled: nothing left"
fi

step "done: $failures failure(s)"
[ "$failures" = 0 ]
