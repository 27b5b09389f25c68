#!/usr/bin/env bash
# Runs a page, normally the gateway's relay page, in headless Chromium until this script is
# stopped (SIGTERM or SIGINT), which stops Chromium and every process it started.
#
#   scripts/browser-relay.sh URL|- [PROFILE_DIR [CHROMIUM_OPTION...]]
#
# PROFILE_DIR is Chromium's profile folder; without it (or given as "") a temporary one is made
# and removed. CHROMIUM_OPTIONs go to Chromium as they are (the tests pass the key of a test
# certificate to trust, or a port for the DevTools protocol). Chromium's own messages go to
# standard error. The URL, which may carry a secret in its fragment, is never printed, and never
# put on a command line, which every user of the machine can read: "-" reads it from the first
# line of standard input, and Chromium is given a file of this user's that leads to it.
set -euo pipefail

if [ $# -lt 1 ] || [ -z "$1" ]; then
  echo "usage: $0 URL|- [PROFILE_DIR [CHROMIUM_OPTION...]]" >&2
  exit 2
fi
url=$1
if [ "$url" = "-" ]; then
  IFS= read -r url || true
  if [ -z "$url" ]; then
    echo "$0: no URL on standard input" >&2
    exit 2
  fi
fi
profile=${2:-}
shift $(($# < 2 ? $# : 2))
made_profile=
if [ -z "$profile" ]; then
  profile=$(mktemp -d "${TMPDIR:-/tmp}/solvanta-browser.XXXXXX")
  made_profile=1
fi
mkdir -p "$profile"
# The page Chromium opens first: one that moves on to the URL at once.
launcher=$(umask 077 && mktemp "$profile/open.XXXXXX.html")
escaped=${url//&/&amp;}
escaped=${escaped//\"/&quot;}
escaped=${escaped//</&lt;}
printf '<!doctype html><meta http-equiv="refresh" content="0;url=%s">\n' "$escaped" >"$launcher"

browser=$(command -v chromium || true)
if [ -z "$browser" ]; then
  echo "$0: chromium is not installed (scripts/install-deps.sh installs it)" >&2
  exit 1
fi

# Chromium will not start as root with its sandbox on (tests, containers); a user's Chromium keeps
# it. Chromium runs in a process group of its own, so that the whole group (zygote, renderers,
# utilities) is stopped with it.
sandbox=()
if [ "$(id -u)" = 0 ]; then sandbox=(--no-sandbox); fi
setsid "$browser" --headless=new "${sandbox[@]}" --disable-gpu --disable-dev-shm-usage \
  --no-first-run --no-default-browser-check --disable-extensions --disable-sync \
  --disable-background-networking --disable-component-update --mute-audio \
  --user-data-dir="$profile" "$@" "file://$launcher" &
browser_pid=$!

stop() {
  trap - TERM INT
  kill -TERM -- "-$browser_pid" 2>/dev/null || true
  # Chromium gets a few seconds to end in order; whatever is left then is killed.
  for _ in $(seq 50); do
    kill -0 -- "-$browser_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL -- "-$browser_pid" 2>/dev/null || true
  wait "$browser_pid" 2>/dev/null || true
  rm -f "$launcher"
  if [ -n "$made_profile" ]; then rm -rf "$profile"; fi
  exit 0
}
trap stop TERM INT

status=0
wait "$browser_pid" || status=$?
# Chromium ended by itself: report how it ended.
rm -f "$launcher"
if [ -n "$made_profile" ]; then rm -rf "$profile"; fi
exit "$status"
