#!/usr/bin/env bash
# A private CUPS for the print tests: never the machine's queues. Everything lives under DIR: two
# cupsd instances on free loopback ports, each with its own configuration, spool, cache and logs,
# and a capture server standing for a network printer's raw port.
#
#   scripts/cups-test-server.sh start DIR    # prints nothing; writes DIR/env (see below)
#   scripts/cups-test-server.sh stop DIR
#
# Server "main" (DIR/main) has these queues, with PdfQueue the default printer:
#   LaserJet    CUPS sample driver (several resolutions and papers), device: the capture server
#   PdfQueue    CUPS-PDF
#   RawCapture  raw queue, device: the capture server (socket://127.0.0.1:<port>)
#   Remote      forwards to the queue "Shared" of the second server (a network printer)
# Server "nodefault" (DIR/nodefault) has one raw queue, "Shared", and no default printer.
#
# DIR/env holds shell assignments: CUPS_MAIN (host:port), CUPS_NODEFAULT (host:port),
# CAPTURE_PORT and CAPTURE_DIR (where each raw connection's bytes land as <n>.bin).
set -euo pipefail

cmd=${1:?start or stop}
dir=$(mkdir -p "${2:?directory}" && cd "$2" && pwd)

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

stop_pid() {
  local file=$1
  if [ -f "$file" ]; then
    local pid
    pid=$(cat "$file")
    if kill -0 "$pid" 2>/dev/null; then
      kill "$pid" 2>/dev/null || true
      for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      kill -9 "$pid" 2>/dev/null || true
    fi
    rm -f "$file"
  fi
}

# One cupsd in foreground mode, started in the background, its pid in DIR/<name>.pid.
start_cupsd() {
  local name=$1 port=$2
  local root=$dir/$name
  mkdir -p "$root"/{etc/ppd,spool/tmp,cache,state,log}
  chmod 755 "$root" "$root"/spool "$root"/cache "$root"/state
  chmod 1777 "$root"/spool/tmp
  cat >"$root/etc/cupsd.conf" <<CONF
LogLevel warn
Listen 127.0.0.1:$port
Browsing Off
BrowseLocalProtocols none
DefaultAuthType None
WebInterface No
DefaultShared No
<Location />
  Order allow,deny
  Allow all
</Location>
<Policy default>
  <Limit All>
    Order deny,allow
  </Limit>
</Policy>
CONF
  cat >"$root/etc/cups-files.conf" <<CONF
ServerRoot $root/etc
RequestRoot $root/spool
TempDir $root/spool/tmp
CacheDir $root/cache
StateDir $root/state
AccessLog $root/log/access_log
ErrorLog $root/log/error_log
PageLog $root/log/page_log
Printcap $root/state/printcap
CONF
  cupsd -f -c "$root/etc/cupsd.conf" -s "$root/etc/cups-files.conf" \
    </dev/null >"$root/log/cupsd.out" 2>&1 &
  echo $! >"$dir/$name.pid"
  for _ in $(seq 100); do
    if lpstat -h "127.0.0.1:$port" -r 2>/dev/null | grep -q "is running"; then return 0; fi
    sleep 0.1
  done
  echo "cupsd $name did not start; see $root/log" >&2
  cat "$root/log/cupsd.out" "$root/log/error_log" >&2 2>/dev/null || true
  return 1
}

case $cmd in
start)
  "$0" stop "$dir" || true
  # The machine's client settings and the user's own defaults must not leak into the tests.
  export CUPS_SERVERROOT=$dir/client HOME=$dir/home
  unset PRINTER LPDEST
  mkdir -p "$CUPS_SERVERROOT" "$HOME"

  capture_dir=$dir/capture
  rm -rf "$capture_dir" "$dir/capture.port"
  python3 "$(dirname "$0")/../tests/print/capture_server.py" "$capture_dir" "$dir/capture.port" \
    </dev/null >/dev/null 2>&1 &
  echo $! >"$dir/capture.pid"
  for _ in $(seq 100); do [ -f "$dir/capture.port" ] && break; sleep 0.05; done
  capture_port=$(cat "$dir/capture.port")

  main_port=$(free_port)
  start_cupsd main "$main_port"
  nodefault_port=$(free_port)
  start_cupsd nodefault "$nodefault_port"

  main=127.0.0.1:$main_port
  nodefault=127.0.0.1:$nodefault_port
  # Raw queues are deprecated in CUPS 2.4 but still work; lpadmin says so on stderr.
  lpadmin -h "$nodefault" -p Shared -E -v "socket://127.0.0.1:$capture_port" -m raw 2>/dev/null
  lpadmin -h "$main" -p RawCapture -E -v "socket://127.0.0.1:$capture_port" -m raw 2>/dev/null
  lpadmin -h "$main" -p LaserJet -E -v "socket://127.0.0.1:$capture_port" \
    -m drv:///sample.drv/laserjet.ppd
  lpadmin -h "$main" -p PdfQueue -E -v cups-pdf:/ -P /usr/share/ppd/cups-pdf/CUPS-PDF_opt.ppd
  lpadmin -h "$main" -p Remote -E -v "ipp://$nodefault/printers/Shared" -m raw 2>/dev/null
  lpadmin -h "$main" -d PdfQueue

  cat >"$dir/env" <<ENV
CUPS_MAIN=$main
CUPS_NODEFAULT=$nodefault
CAPTURE_PORT=$capture_port
CAPTURE_DIR=$capture_dir
ENV
  ;;
stop)
  stop_pid "$dir/main.pid"
  stop_pid "$dir/nodefault.pid"
  stop_pid "$dir/capture.pid"
  ;;
*)
  echo "usage: $0 start|stop DIR" >&2
  exit 2
  ;;
esac
