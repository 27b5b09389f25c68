#!/usr/bin/env bash
# Makes (or finds) the fresh Debian 12 root the install test starts from, and prints its path.
#
#   tests/install/base-root.sh
#
# The root is made once a day with mmdebstrap from the Debian mirror this machine's apt already
# uses, and kept under ~/.cache/solvanta-install-root/<date>-<what it holds>/root
# (SOLVANTA_INSTALL_ROOT_CACHE names another folder); roots of earlier days are removed. It holds
# what the test itself needs besides the packages under test: apt, a C compiler and pkg-config (the
# tiny application built against the installed headers), procps and iproute2 (which processes run,
# which ports listen), CMake and make (an application that finds the library with find_package).
# Nothing of this system is in it.
set -euo pipefail

cache=${SOLVANTA_INSTALL_ROOT_CACHE:-$HOME/.cache/solvanta-install-root}
# What the test needs in the root besides apt; a change of it makes a new root.
include=gcc,libc6-dev,pkg-config,cmake,make,procps,iproute2
day=$(date -u +%Y-%m-%d)-$(printf '%s' "$include" | md5sum | cut -c1-8)
base=$cache/$day/root

if [ -x "$base/usr/bin/apt-get" ] && [ -f "$cache/$day/complete" ]; then
  echo "$base"
  exit 0
fi

if ! command -v mmdebstrap >/dev/null; then
  echo "base-root.sh: mmdebstrap is missing (scripts/install-deps.sh installs it)" >&2
  exit 1
fi

# Only Debian's own archive, as the machine's sources name it.
mirror=http://deb.debian.org/debian
security=http://deb.debian.org/debian-security
for f in /etc/apt/sources.list.d/debian.sources /etc/apt/sources.list; do
  [ -f "$f" ] || continue
  m=$(grep -v '^[[:space:]]*#' "$f" | grep -Eo 'https?://[^ ]+/debian/?( |$)' | head -n1 || true)
  s=$(grep -v '^[[:space:]]*#' "$f" | grep -Eo 'https?://[^ ]+/debian-security/?( |$)' | head -n1 || true)
  m=${m% }
  s=${s% }
  [ -n "$m" ] && mirror=${m%/}
  [ -n "$s" ] && security=${s%/}
  [ -n "$m" ] && break
done

mkdir -p "$cache"
# Earlier days' roots (and roots of another content) are not used again.
find "$cache" -mindepth 1 -maxdepth 1 -type d ! -name "$day" ! -name apt-archives \
  -exec rm -rf {} + 2>/dev/null || true
rm -rf "${cache:?}/$day"
mkdir -p "$cache/$day"
echo "making the Debian 12 root in $base (from $mirror)" >&2
mmdebstrap --quiet --variant=apt --components=main \
  --include="$include" \
  bookworm "$base" \
  "deb $mirror bookworm main" \
  "deb $mirror bookworm-updates main" \
  "deb $security bookworm-security main" >&2
touch "$cache/$day/complete"
echo "$base"
