#!/usr/bin/env bash
# The whole road on one machine: an application in the session prints a document on a printer of
# the user's machine.
#
#   scripts/demo.sh            the session's gateway connector links straight to the Agent
#   scripts/demo.sh --browser  the road runs through the reference gateway and its relay page in
#                              headless Chromium, as it does for a user of a web-published session
#
# Installs what is missing and builds (like scripts/test.sh), then starts a private CUPS with a
# PDF printer, the Agent (without a tray when there is no desktop) and, with --browser, the
# gateway and the browser (the demo creates its session at the gateway with "session new" and gives
# the connector url to the session settings and the page url, secret and all, to the browser);
# writes the session settings next to a session-side installation, makes
# the sample document and prints it with solvanta-print. The Agent lets in only what its user
# allowed: the direct link presents the Agent's secret (read from its configuration folder), the
# relay page comes from an origin the demo allows in the Agent's settings before it starts.
# Everything it started is stopped when it ends, also on Ctrl-C. Work files are kept in
# build/demo/.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

browser=0
case "${1:-}" in
"") ;;
--browser) browser=1 ;;
-h | --help)
  sed -n '2,19p' "$0" | sed 's/^# \{0,1\}//'
  exit 0
  ;;
*)
  echo "demo.sh: unknown option '$1' (use --browser or nothing)" >&2
  exit 2
  ;;
esac

step() { printf '\n== %s\n' "$*"; }

step "Installing what is missing"
scripts/install-deps.sh

step "Building"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
targets=(SolvantaChannels gw_connector SolvantaChannelsAgent SolvantaChannelsPrint solvanta-print
  solvanta-sample-document)
[ "$browser" = 1 ] && targets+=(gateway_program)
cmake --build build -j "$(nproc)" --target "${targets[@]}"

bin=$root/build/bin
work=$root/build/demo
rm -rf "$work"
mkdir -p "$work"/{session,config,logs}

# Everything started below is stopped here, in reverse order, whatever way the script ends.
pids=()
cleanup() {
  local status=$?
  trap - EXIT INT TERM
  set +e
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[i]}" 2>/dev/null
  done
  for pid in "${pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null
  done
  # The gateway connector was started by the channel library, not by us: it is known by its path.
  pkill -f "^$work/session/Solvanta.Channels.GwConnector" 2>/dev/null
  scripts/cups-test-server.sh stop "$work/cups" 2>/dev/null
  exit "$status"
}
trap cleanup EXIT
trap 'echo; echo "Interrupted: stopping what the demo started."; exit 130' INT TERM

# Waits up to $2 seconds for a line matching the extended regex $3 in file $1; prints the match.
wait_for_line() {
  local file=$1 seconds=$2 pattern=$3
  for _ in $(seq $((seconds * 10))); do
    if grep -Eo "$pattern" "$file" 2>/dev/null | head -1 | grep .; then return 0; fi
    sleep 0.1
  done
  return 1
}

step "Starting a private CUPS with a PDF printer (PdfQueue)"
# lpadmin warns that printer drivers are deprecated: true, and not news to the user here.
scripts/cups-test-server.sh start "$work/cups" 2> >(grep -v "drivers are deprecated" >&2)
# shellcheck disable=SC1091
. "$work/cups/env"
export CUPS_SERVER=$CUPS_MAIN
lpstat -p PdfQueue

export XDG_CONFIG_HOME=$work/config
session=demo$$
if [ "$browser" = 1 ]; then
  step "Starting the gateway"
  # Its state folder (the admin token and the sessions' records) is the demo's own.
  gateway_state=$work/gateway-state
  "$bin/Solvanta.Channels.Gateway" --port 0 --state "$gateway_state" >"$work/logs/gateway.out" 2>&1 &
  pids+=($!)
  if ! gateway=$(wait_for_line "$work/logs/gateway.out" 20 'http://[0-9.]+:[0-9]+/'); then
    echo "The gateway did not start; its output:" >&2
    cat "$work/logs/gateway.out" >&2
    exit 1
  fi
  # The relay page comes from the gateway: the Agent lets its origin in because the user (the
  # demo, here) allowed it in the Agent's settings.
  origin=${gateway%/}
  mkdir -p "$XDG_CONFIG_HOME/Solvanta"
  printf '[WS]\nAllowedOrigins=%s\n' "$origin" >"$XDG_CONFIG_HOME/Solvanta/LocalServer.ini"
  echo "Gateway: $gateway (status page); the Agent allows pages of $origin"
fi

step "Starting the Agent"
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  # No desktop: Qt draws off screen and the Agent runs without a tray icon.
  export QT_QPA_PLATFORM=offscreen
fi
"$bin/Solvanta.Channels.Agent" >"$work/logs/agent.out" 2>&1 &
pids+=($!)
if ! agent_port=$(wait_for_line "$work/logs/agent.out" 20 'Server started at [0-9]+' | grep -Eo '[0-9]+$'); then
  echo "The Agent did not start (is another one running from $bin?); its output:" >&2
  cat "$work/logs/agent.out" >&2
  exit 1
fi
echo "Agent listening on 127.0.0.1:$agent_port"

if [ "$browser" = 1 ]; then
  step "Creating the session at the gateway"
  # The session exists at the gateway only once created: its connector url carries the
  # connector's secret, its page url the page's secret (in the fragment, which no server sees).
  if ! created=$("$bin/Solvanta.Channels.Gateway" session new --id "$session" \
    --state "$gateway_state" --public-url "$gateway"); then
    echo "The gateway could not create the session" >&2
    exit 1
  fi
  url=$(sed -n 's/^connector=//p' <<<"$created")
  page=$(sed -n 's/^page=//p' <<<"$created")
  # The Agent's port goes into the query, before the fragment.
  page="${page%%#*}&agentport=$agent_port#${page#*#}"
  echo "Session $session created; the gateway keeps only digests of its secrets"

  step "Starting the relay page in headless Chromium"
  # Handed over on standard input: a command line is for every user of the machine to read.
  scripts/browser-relay.sh - "$work/chromium" >"$work/logs/browser.out" 2>&1 <<<"$page" &
  pids+=($!)
  echo "Relay page: ${page%%#*}#secret=<the page's secret>"
else
  # The direct link is a program of the Agent's user: it shows the secret the Agent made at its
  # start in the user's configuration folder, which only the user may read.
  secret_file=$XDG_CONFIG_HOME/Solvanta/Agent.secret
  for _ in $(seq 50); do [ -s "$secret_file" ] && break; sleep 0.1; done
  if ! secret=$(tr -d '\n' <"$secret_file" 2>/dev/null) || [ -z "$secret" ]; then
    echo "The Agent made no secret in $secret_file" >&2
    exit 1
  fi
  url="ws://127.0.0.1:$agent_port/?agentsecret=$secret"
fi

step "Installing the session side and writing its settings"
cp "$bin/libSolvanta.Channels.so" "$bin/Solvanta.Channels.GwConnector" "$bin/solvanta-print" \
  "$work/session/"
# The url carries the Agent's or the session's secret: the file is the user's alone, and it is
# shown without it.
(
  umask 077
  cat >"$work/session/Solvanta.Channels.ini" <<INI
[Gateway]
sessionid=$session
url=$url
INI
)
sed -e 's/agentsecret=[0-9a-f]*/agentsecret=<the Agent'"'"'s secret>/' \
  -e 's/\([?&]\)secret=[0-9a-f]*/\1secret=<the connector'"'"'s secret>/' "$work/session/Solvanta.Channels.ini"

step "Making the sample document"
build/tools/solvanta-sample-document "$work/sample.pdf"
echo "$work/sample.pdf ($(stat -c %s "$work/sample.pdf") bytes)"

client=$work/session/solvanta-print
step "The printers the session sees on this machine"
"$client" --list

title="Solvanta demo $session"
step "Printing the sample document on PdfQueue"
started=$(date +%s)
"$client" --printer PdfQueue --title "$title" "$work/sample.pdf"

step "Waiting for the printer's PDF"
out_dir=$(getent passwd "$(id -un)" | cut -d: -f6)/PDF
landed=""
for _ in $(seq 600); do
  landed=$(find "$out_dir" -maxdepth 1 -name "*.pdf" -newermt "@$started" 2>/dev/null |
    grep -F "$(echo "$title" | tr ' ' '_')" | head -1 || true)
  [ -n "$landed" ] && pdfinfo "$landed" >/dev/null 2>&1 && break
  landed=""
  sleep 0.1
done
if [ -z "$landed" ]; then
  echo "No PDF from the printer in $out_dir within 60 s; CUPS says:" >&2
  lpstat -W all -o >&2 || true
  exit 1
fi
pages=$(pdfinfo "$landed" | awk '/^Pages:/ {print $2}')
echo
echo "Printed. The PDF printer wrote $landed ($pages pages)."
