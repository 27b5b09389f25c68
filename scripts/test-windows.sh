#!/usr/bin/env bash
# The Windows build, cross-compiled with MinGW-w64 and tested under wine:
#   - build-win32: the 32-bit Solvanta.Channels.dll (the deliverable); its export table must be
#     exactly the seven functions, undecorated, backed by stdcall functions Name@N. 32-bit programs
#     cannot run on these machines, so this build is checked statically only.
#   - build-win32 also builds the 32-bit Solvanta.Channels.Print.dll (the print plug-in); its export
#     table must be exactly the six functions of the plug-in contract and the optional
#     SetJobReportProc, checked the same way. The session side is built beside them:
#     Solvanta.Channels.GwConnector.exe and solvanta-print.exe.
#   - build-win64: the 64-bit build with the tests of the runtime, the channel library (the C
#     program included), IPC and RPC, the Agent's registration request on WinHTTP, the gateway
#     connector's addresses and solvanta-print's options, run by ctest under wine64
#     (cross-process tests start their peers inside the same wine prefix).
#   - the road across the two systems: the Windows solvanta-print.exe prints a few MiB raw on
#     the private CUPS's RawCapture through the Windows channel library and gateway connector,
#     linked straight (ws, with the Agent's secret) to the Linux Agent and its print plug-in from
#     the Linux build in build/ (built there first when it lacks them); the bytes must reach the
#     capture server unchanged, and --list must name the private queues. Loopback only.
#   - the road in Windows programs: the same session side linked to the Windows Agent
#     (Solvanta.Channels.Agent.exe, built in both builds) and its print plug-in, printing through
#     wine's spooler to the private CUPS: 10 MiB raw byte for byte, a bitmap as a page, --list.
#   - the Windows installer (full mode): made from build-win32 by scripts/package-windows.sh and
#     checked by tests/install/windows-installer-test.sh.
# Usage: scripts/test-windows.sh [--reduced]
#   --reduced: only the DLLs, their export checks, the C program test and the print plug-in's
#   tests under wine64.
# Exits non-zero on any failure; prints how long each step took.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=full
case "${1:-}" in
  "") ;;
  --reduced) mode=reduced ;;
  *) echo "usage: $0 [--reduced]" >&2; exit 64 ;;
esac

jobs=$(nproc)
cache=()
if command -v ccache >/dev/null; then
  cache=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
fi
started=$SECONDS
step() { echo "== $* ($((SECONDS - started)) s)"; }

configure() { # dir toolchain extra...
  local dir=$1 toolchain=$2
  shift 2
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSOLVANTA_WERROR=ON \
    -DCMAKE_TOOLCHAIN_FILE="cmake/toolchains/$toolchain" "${cache[@]}" "$@" >/dev/null
}

step "build-win32: Solvanta.Channels.dll (i686)"
configure build-win32 mingw-i686.cmake -DSOLVANTA_TESTS=OFF
cmake --build build-win32 --target SolvantaChannels -j "$jobs"
if [ "$mode" = full ]; then
  step "build-win32: the gateway connector and solvanta-print (i686)"
  cmake --build build-win32 --target gw_connector solvanta-print -j "$jobs"
  step "build-win32: Solvanta.Channels.Agent.exe (i686)"
  cmake --build build-win32 --target SolvantaChannelsAgent SolvantaChannelsPrint -j "$jobs"
fi
dll=build-win32/bin/Solvanta.Channels.dll

step "export table of $dll"
expected="VirtualChannelClose
VirtualChannelFinish
VirtualChannelInit
VirtualChannelOpen
VirtualChannelRead
VirtualChannelSetTunnel
VirtualChannelWrite"
# The names of the export table ("[Ordinal/Name Pointer] Table" lists one "[ n] Name" a line).
actual=$(i686-w64-mingw32-objdump -p "$dll" |
  sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' | sed -n 's/^[[:space:]]*\[ *[0-9]*\] //p' | sort)
if [ "$actual" != "$expected" ]; then
  echo "the DLL exports:" >&2
  echo "$actual" >&2
  echo "expected exactly:" >&2
  echo "$expected" >&2
  exit 1
fi
# Each export is a stdcall function of the library: its object code names it Name@N with N the
# bytes of its arguments, as the .def file maps it.
exports_obj=$(find build-win32/channels -name 'exports.cpp.obj' -path '*SolvantaChannels*' | head -1)
defined=$(i686-w64-mingw32-nm --defined-only "$exports_obj" | awk '$2 == "T" {print $3}' |
  sed -n 's/^_\(VirtualChannel[A-Za-z]*@[0-9]*\)$/\1/p' | sort)
from_def=$(sed -n 's/^ *\(VirtualChannel[A-Za-z]*\) = \(VirtualChannel[A-Za-z]*@[0-9]*\)$/\2/p' \
  channels/library/Solvanta.Channels.def | sort)
if [ -z "$defined" ] || [ "$defined" != "$from_def" ]; then
  echo "stdcall functions in the library:" >&2
  echo "$defined" >&2
  echo "the .def file maps:" >&2
  echo "$from_def" >&2
  exit 1
fi
echo "$actual" | sed 's/^/  export /'

# --- the print plug-in (i686) ---------------------------------------------------------------------
step "build-win32: Solvanta.Channels.Print.dll (i686)"
cmake --build build-win32 --target SolvantaChannelsPrint -j "$jobs"
plugin=build-win32/bin/Solvanta.Channels.Print.dll

step "export table of $plugin"
expected_plugin="Finish
GetName
Init
IsMainSetup
SetJobReportProc
Setup
SupportedChannels"
actual_plugin=$(i686-w64-mingw32-objdump -p "$plugin" |
  sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' | sed -n 's/^[[:space:]]*\[ *[0-9]*\] //p' | sort)
if [ "$actual_plugin" != "$expected_plugin" ]; then
  echo "the plug-in exports:" >&2
  echo "$actual_plugin" >&2
  echo "expected exactly:" >&2
  echo "$expected_plugin" >&2
  exit 1
fi
# The exports are one file for both systems; the Windows module entry (DllMain) is another.
plugin_obj=$(find build-win32/print -name 'plugin_exports.cpp.obj' -path '*SolvantaChannelsPrint*' | head -1)
plugin_defined=$(i686-w64-mingw32-nm --defined-only "$plugin_obj" | awk '$2 == "T" {print $3}' |
  sed -n 's/^_\([A-Za-z]*@[0-9]*\)$/\1/p' | grep -v '^DllMain@' | sort)
plugin_from_def=$(sed -n 's/^ *\([A-Za-z]*\) = \([A-Za-z]*@[0-9]*\)$/\2/p' \
  print/win32/Solvanta.Channels.Print.def | sort)
if [ -z "$plugin_defined" ] || [ "$plugin_defined" != "$plugin_from_def" ]; then
  echo "stdcall functions in the plug-in:" >&2
  echo "$plugin_defined" >&2
  echo "the .def file maps:" >&2
  echo "$plugin_from_def" >&2
  exit 1
fi
echo "$actual_plugin" | sed 's/^/  export /'
# ------------------------------------------------------------------------------------------------

step "build-win64 (x86_64)"
configure build-win64 mingw-x86_64.cmake
export WINEPREFIX="$PWD/build-win64/wine-prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
if [ "$mode" = reduced ]; then
  cmake --build build-win64 --target SolvantaChannels channels_c_api_test SolvantaChannelsPrint \
    print_spooler_tests print_module_tests -j "$jobs"
else
  cmake --build build-win64 -j "$jobs"
fi

step "wine prefix"
# Made once per build tree; a running wineserver serves every test program of the prefix.
"$wine" wineboot --init >/dev/null 2>&1 || true
# Without a display the prefix draws on wine's null graphics driver (windows without a screen,
# no notification area) and shows no crash dialog that a test would wait on; the window tests
# below switch back to a display of their own. The prefix's desktop (wine's explorer process)
# takes its driver when it starts and keeps it for the wineserver's life: one started by
# wineboot with no display left every later top-level window uncreatable, so the wineserver is
# ended after the switch and the next program starts a desktop on the null driver.
null_graphics() {
  "$wine" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1 || true
  "$wine" reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f \
    >/dev/null 2>&1 || true
  "$wineserver" -k >/dev/null 2>&1 || true
}
if [ -z "${DISPLAY:-}" ]; then null_graphics; fi

# --- shared by the two roads below ------------------------------------------------------------
# The port of an Agent's "Server started at N" line in the file $1, waited for up to $2 tenths of
# a second, or until the process $3 (when given) has ended. Empty when none came.
agent_port_from() {
  local out=$1 tries=$2 pid=${3:-} port=""
  for _ in $(seq "$tries"); do
    port=$(grep -aEo 'Server started at [0-9]+' "$out" 2>/dev/null | grep -Eo '[0-9]+$' |
      head -1 || true)
    [ -n "$port" ] && break
    if [ -n "$pid" ] && ! kill -0 "$pid" 2>/dev/null; then break; fi
    sleep 0.1
  done
  echo "$port"
}
# The Agent's secret in the file $1, waited for up to 5 s. Empty when none came.
agent_secret_from() {
  for _ in $(seq 50); do [ -s "$1" ] && break; sleep 0.1; done
  tr -d '\r\n' <"$1" 2>/dev/null || true
}
# The session's settings file $1: session id $2, a direct link to the Agent at port $3 with its
# secret $4. The file is the user's alone.
direct_session_settings() (
  umask 077
  printf '[Gateway]\r\nsessionid=%s\r\nurl=ws://127.0.0.1:%s/?agentsecret=%s\r\n' "$2" "$3" "$4" \
    >"$1"
)
# solvanta-print.exe --list with the timeout $2 (the command in the rest of the arguments) must
# name the private queues; its output lands in $1/list.out. Called inside a road, whose fail ends it.
list_private_queues() {
  local out=$1 timeout=$2
  shift 2
  echo "  solvanta-print.exe --list"
  "$@" --list --timeout "$timeout" >"$out/list.out" 2>"$out/list.err" ||
    fail "--list failed ($?): $(cat "$out/list.err")"
  sed 's/^/    /' "$out/list.out"
  local queue
  for queue in RawCapture PdfQueue LaserJet; do
    grep -qw "$queue" "$out/list.out" || fail "--list does not name the private queue $queue"
  done
}

# The road across the two systems (full mode): see the header. $1 the Windows build, $2 the Linux
# build. Runs in a subshell of its own that stops everything it started, however it ends.
road() (
  set -euo pipefail
  local win=$1 linux=$2
  local work=$PWD/$win/road
  local agent_pid="" nginx_pid="" cups_started=0
  cleanup() {
    local rc=$?
    trap - EXIT INT TERM
    set +e
    # The gateway connector was started inside wine by the channel library: the prefix's
    # wineserver ends it with every other program of the prefix.
    "$wineserver" -k >/dev/null 2>&1
    if [ -n "$nginx_pid" ]; then
      kill "$nginx_pid" 2>/dev/null
      for _ in $(seq 50); do kill -0 "$nginx_pid" 2>/dev/null || break; sleep 0.1; done
      kill -9 "$nginx_pid" 2>/dev/null
    fi
    if [ -n "$agent_pid" ]; then
      kill "$agent_pid" 2>/dev/null
      for _ in $(seq 100); do kill -0 "$agent_pid" 2>/dev/null || break; sleep 0.1; done
      kill -9 "$agent_pid" 2>/dev/null
    fi
    [ "$cups_started" = 1 ] && scripts/cups-test-server.sh stop "$work/cups" >/dev/null 2>&1
    exit "$rc"
  }
  trap cleanup EXIT
  trap 'exit 130' INT TERM
  fail() {
    echo "road: $*" >&2
    exit 1
  }

  # The Linux Agent and its print plug-in. scripts/test.sh has built them before it runs this
  # script; run alone, the script builds what the Linux build lacks (configuring it as test.sh
  # does when there is none).
  local agent_files=(Solvanta.Channels.Agent libSolvanta.Channels.so Solvanta.Channels.Print.so)
  local missing=0 file
  for file in "${agent_files[@]}"; do [ -f "$linux/bin/$file" ] || missing=1; done
  if [ "$missing" = 1 ]; then
    echo "road: building the Linux Agent and print plug-in in $linux"
    if [ ! -f "$linux/CMakeCache.txt" ]; then
      cmake -S . -B "$linux" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSOLVANTA_WERROR=ON \
        "${cache[@]}" >/dev/null
    fi
    cmake --build "$linux" --target SolvantaChannelsAgent SolvantaChannelsPrint SolvantaChannels \
      -j "$jobs"
  fi

  rm -rf "$work"
  mkdir -p "$work"/{agent/bin,agent/config/Solvanta,agent/tmp,session,out}
  # The Agent's folder holds what it is installed with and nothing else for it to load.
  for file in "${agent_files[@]}"; do cp "$linux/bin/$file" "$work/agent/bin/"; done
  # The session side as it is installed on Windows: the program beside the library, which
  # starts the gateway connector from its own folder.
  cp "$win/bin/Solvanta.Channels.dll" "$win/bin/Solvanta.Channels.GwConnector.exe" \
    "$win/bin/solvanta-print.exe" "$work/session/"
  # Logs in clear beside the programs (the Windows gateway connector's logging settings are
  # <program file>.ini): what the road went through stays there to read, and a refused
  # certificate must be named in the connector's log.
  printf '[DEBUG]\r\nEnabled=True\r\nConnections=file(filename="%%s.log",encrypt=false)\r\nFlush=True\r\n' \
    >"$work/session/Pylox.ini"
  cp "$work/session/Pylox.ini" "$work/session/Solvanta.Channels.GwConnector.exe.ini"

  scripts/cups-test-server.sh start "$work/cups" 2> >(grep -v "drivers are deprecated" >&2)
  cups_started=1
  # shellcheck disable=SC1091
  . "$work/cups/env"

  local port
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  printf '[WS]\nPort=%s\n' "$port" >"$work/agent/config/Solvanta/LocalServer.ini"
  XDG_CONFIG_HOME=$work/agent/config QT_QPA_PLATFORM=offscreen CUPS_SERVER=$CUPS_MAIN \
    SOLVANTA_REGISTRY=$work/agent/no-registry.ini TMPDIR=$work/agent/tmp \
    "$work/agent/bin/Solvanta.Channels.Agent" >"$work/out/agent.out" 2>"$work/out/agent.err" &
  agent_pid=$!
  local agent_port
  agent_port=$(agent_port_from "$work/out/agent.out" 200 "$agent_pid")
  [ -n "$agent_port" ] || fail "the Linux Agent did not start: $(cat "$work/out/agent.err")"
  local secret_file=$work/agent/config/Solvanta/Agent.secret secret
  secret=$(agent_secret_from "$secret_file")
  [ -n "$secret" ] || fail "the Agent made no secret in $secret_file"
  echo "  Linux Agent on 127.0.0.1:$agent_port"

  # The session's settings beside the Windows program, the direct link with the Agent's secret.
  direct_session_settings "$work/session/Solvanta.Channels.ini" "winroad$$" "$agent_port" "$secret"

  local print=(env "WINEPATH=$work/session" "$wine" "$work/session/solvanta-print.exe")
  list_private_queues "$work/out" 60 "${print[@]}"

  # A few MiB of every byte value, so that no translation on the way goes unnoticed.
  head -c $((3 * 1024 * 1024 + 12345)) /dev/urandom >"$work/job.bin"
  local before
  before=$(find "$CAPTURE_DIR" -name '*.bin' 2>/dev/null | wc -l)
  echo "  solvanta-print.exe --printer RawCapture --type raw ($(stat -c %s "$work/job.bin") bytes)"
  "${print[@]}" --printer RawCapture --type raw --timeout 120 "Z:${work//\//\\}\\job.bin" \
    >"$work/out/print.out" 2>"$work/out/print.err" ||
    fail "printing failed ($?): $(cat "$work/out/print.err")"
  # The spooler hands the job to the capture server once it has it whole.
  local landed=""
  for _ in $(seq 600); do
    for file in "$CAPTURE_DIR"/*.bin; do
      [ -f "$file" ] || continue
      if [ "$(find "$CAPTURE_DIR" -name '*.bin' | wc -l)" -gt "$before" ] &&
        cmp -s "$file" "$work/job.bin"; then
        landed=$file
        break 2
      fi
    done
    sleep 0.1
  done
  [ -n "$landed" ] || fail "the job did not reach the capture server byte for byte" \
    "($(ls -l "$CAPTURE_DIR" 2>/dev/null | tail -n +2 | tr '\n' ' '))"
  echo "  $landed: byte for byte the file printed"
  local landed_ws=$landed

  # wss on Windows' own TLS: nginx ends TLS in front of the same Agent with a certificate of a
  # private authority, for the name "localhost" only. Each case is a session of its own, so each
  # starts a gateway connector of its own, which reads its settings file at start.
  mkdir -p "$work/tls" "$work/nginx"
  (
    cd "$work/tls"
    openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 \
      -subj "/CN=Solvanta road CA" -addext "basicConstraints=critical,CA:TRUE" \
      -addext "keyUsage=critical,keyCertSign,cRLSign"
    openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj "/CN=localhost"
    printf 'subjectAltName=DNS:localhost\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n' >server.ext
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem \
      -days 2 -extfile server.ext
    # An authority that did not issue the server's certificate.
    openssl req -x509 -newkey rsa:2048 -nodes -keyout other-ca.key -out other-ca.pem -days 2 \
      -subj "/CN=Solvanta other CA" -addext "basicConstraints=critical,CA:TRUE" \
      -addext "keyUsage=critical,keyCertSign,cRLSign"
  ) >"$work/out/openssl.log" 2>&1 || fail "openssl could not make the certificates: $(cat "$work/out/openssl.log")"
  local tls_port
  tls_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  # The Agent lets in programs of its own user only: nginx's workers run as this user.
  local user_line=""
  [ "$(id -u)" = 0 ] && user_line="user root;"
  cat >"$work/nginx/nginx.conf" <<CONF
$user_line
worker_processes 1;
pid $work/nginx/nginx.pid;
events { worker_connections 64; }
http {
  # Whether a request carried a secret, never the secret itself.
  map \$http_authorization \$with_secret { "" no; default yes; }
  log_format road '\$request_method \$uri secret=\$with_secret \$status';
  access_log $work/nginx/access.log road;
  client_body_temp_path $work/nginx/client_body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$tls_port ssl;
    listen [::1]:$tls_port ssl;
    ssl_certificate $work/tls/server.pem;
    ssl_certificate_key $work/tls/server.key;
    location / {
      proxy_pass http://127.0.0.1:$agent_port;
      proxy_http_version 1.1;
      proxy_set_header Upgrade \$http_upgrade;
      proxy_set_header Connection "upgrade";
      proxy_buffering off;
      proxy_read_timeout 3600s;
    }
  }
}
CONF
  nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" -g 'daemon off;' \
    >"$work/nginx/nginx.out" 2>&1 &
  nginx_pid=$!
  for _ in $(seq 100); do
    python3 -c "import socket,sys; socket.create_connection(('127.0.0.1',$tls_port),1)" 2>/dev/null && break
    kill -0 "$nginx_pid" 2>/dev/null || fail "nginx did not start: $(cat "$work/nginx/error.log")"
    sleep 0.1
  done
  echo "  nginx (TLS, certificate of a private authority for localhost) on 127.0.0.1:$tls_port"

  # case: address, the settings file's cafile ("" for no file), what must come of it.
  local cases=(
    "wss://localhost:$tls_port/|ca.pem|linked"
    "wss://localhost:$tls_port/||refused"
    "wss://127.0.0.1:$tls_port/|ca.pem|refused"
    "wss://localhost:$tls_port/|other-ca.pem|refused"
  )
  local entry url cafile expect n=0 rc requests
  for entry in "${cases[@]}"; do
    IFS='|' read -r url cafile expect <<<"$entry"
    n=$((n + 1))
    rm -f "$work/session/Solvanta.Channels.GwConnector.ini"
    if [ -n "$cafile" ]; then
      cp "$work/tls/$cafile" "$work/session/"
      printf '[Upstream]\r\ncafile=%s\r\n' "$cafile" >"$work/session/Solvanta.Channels.GwConnector.ini"
    fi
    (
      umask 077
      printf '[Gateway]\r\nsessionid=winroadtls%s_%s\r\nurl=%s?agentsecret=%s\r\n' \
        "$$" "$n" "$url" "$secret" >"$work/session/Solvanta.Channels.ini"
    )
    requests=$(grep -c 'secret=yes' "$work/nginx/access.log" 2>/dev/null || true)
    echo "  $url, cafile '${cafile}': must be $expect"
    rc=0
    if [ "$expect" = linked ]; then
      "${print[@]}" --list --timeout 60 >"$work/out/tls$n.out" 2>"$work/out/tls$n.err" || rc=$?
      [ "$rc" = 0 ] || fail "--list over $url failed ($rc): $(cat "$work/out/tls$n.err")"
      grep -qw RawCapture "$work/out/tls$n.out" || fail "--list over $url does not name RawCapture"
      "${print[@]}" --printer RawCapture --type raw --timeout 120 "Z:${work//\//\\}\\job.bin" \
        >"$work/out/tls$n.print.out" 2>"$work/out/tls$n.print.err" ||
        fail "printing over $url failed ($?): $(cat "$work/out/tls$n.print.err")"
      before=$((before + 1))
      landed=""
      for _ in $(seq 600); do
        if [ "$(find "$CAPTURE_DIR" -name '*.bin' | wc -l)" -gt "$before" ]; then
          for file in "$CAPTURE_DIR"/*.bin; do
            cmp -s "$file" "$work/job.bin" && [ "$file" != "$landed_ws" ] && landed=$file && break 2
          done
        fi
        sleep 0.1
      done
      [ -n "$landed" ] || fail "the job over $url did not reach the capture server byte for byte"
      echo "    linked; $landed: byte for byte"
    else
      "${print[@]}" --list --timeout 15 >"$work/out/tls$n.out" 2>"$work/out/tls$n.err" || rc=$?
      # 3: no link. The secret never left: nginx saw no request carrying one.
      [ "$rc" = 3 ] || fail "--list over $url must find no link, but exited $rc: $(cat "$work/out/tls$n.err")"
      [ "$(grep -c 'secret=yes' "$work/nginx/access.log" 2>/dev/null || true)" = "$requests" ] ||
        fail "a request with the secret reached nginx over $url although its certificate must be refused"
      local host=${url#wss://}
      host=${host%%:*}
      grep -h "the certificate of $host does not verify" "$work/session/"Solvanta.Channels.GwConnector_*.log \
        2>/dev/null | tail -1 | sed 's/^.*Upstream: /    log: /' | grep . ||
        fail "the gateway connector's log does not say why the certificate of $host was refused"
      echo "    refused, the secret not sent"
    fi
  done
)

# The whole road in Windows programs (full mode): solvanta-print.exe -> Solvanta.Channels.dll ->
# Solvanta.Channels.GwConnector.exe, linked straight (ws, with the Agent's secret) to the Windows
# Solvanta.Channels.Agent.exe -> Solvanta.Channels.Print.dll -> wine's spooler -> the private CUPS
# (CUPS_SERVER): a raw job of 10 MiB byte for byte at the capture server, a bitmap job as a page
# there, --list naming the private queues with their papers. Everything runs in one wine prefix,
# on wine's null graphics driver when there is no display (windows without a screen, no tray;
# no crash dialog to wait on). Loopback only. $1 the Windows build.
road_windows() (
  set -euo pipefail
  local win=$1
  local work=$PWD/$win/road-windows
  local cups_started=0
  cleanup() {
    local rc=$?
    trap - EXIT INT TERM
    set +e
    # The Agent, the gateway connector and the print client all run inside the prefix.
    "$wineserver" -k >/dev/null 2>&1
    [ "$cups_started" = 1 ] && scripts/cups-test-server.sh stop "$work/cups" >/dev/null 2>&1
    exit "$rc"
  }
  trap cleanup EXIT
  trap 'exit 130' INT TERM
  fail() {
    echo "road (Windows Agent): $*" >&2
    for log in "$work/out/agent.out" "$work/out/agent.err"; do
      [ -s "$log" ] && { echo "--- $log" >&2; tail -20 "$log" >&2; }
    done
    exit 1
  }

  rm -rf "$work"
  mkdir -p "$work"/{agent,session,out}
  # The Agent's folder as it is installed: the program, the channel library, the print plug-in.
  cp "$win/bin/Solvanta.Channels.Agent.exe" "$win/bin/Solvanta.Channels.dll" \
    "$win/bin/Solvanta.Channels.Print.dll" "$work/agent/"
  cp "$win/bin/Solvanta.Channels.dll" "$win/bin/Solvanta.Channels.GwConnector.exe" \
    "$win/bin/solvanta-print.exe" "$work/session/"

  scripts/cups-test-server.sh start "$work/cups" 2> >(grep -v "drivers are deprecated" >&2)
  cups_started=1
  # shellcheck disable=SC1091
  . "$work/cups/env"
  export CUPS_SERVER=$CUPS_MAIN CUPS_SERVERROOT=$work/cups/client
  unset PRINTER LPDEST

  if [ -z "${DISPLAY:-}" ]; then null_graphics; fi
  # The Agent's settings in the prefix user's roaming application data, %APPDATA%\Solvanta.
  local appdata
  appdata=$(find "$WINEPREFIX/drive_c/users" -mindepth 3 -maxdepth 3 -path '*/AppData/Roaming' \
    ! -path '*/Public/*' | head -1)
  [ -n "$appdata" ] || fail "no roaming application data folder in $WINEPREFIX"
  local config=$appdata/Solvanta
  mkdir -p "$config"
  rm -f "$config/LocalServer.ini"
  local port
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  printf '[WS]\r\nPort=%s\r\nProtocol=ws\r\n' "$port" >"$config/LocalServer.ini"
  "$wine" "$work/agent/Solvanta.Channels.Agent.exe" road >"$work/out/agent.out" \
    2>"$work/out/agent.err" &
  local agent_port
  agent_port=$(agent_port_from "$work/out/agent.out" 600)
  [ -n "$agent_port" ] || fail "the Windows Agent did not start"
  local secret
  secret=$(agent_secret_from "$config/Agent.secret")
  [ -n "$secret" ] || fail "the Windows Agent made no secret in $config"
  echo "  Windows Agent on 127.0.0.1:$agent_port"
  direct_session_settings "$work/session/Solvanta.Channels.ini" "winagent$$" "$agent_port" "$secret"

  local print=(env "WINEPATH=$work/session" "$wine" "$work/session/solvanta-print.exe")
  list_private_queues "$work/out" 120 "${print[@]}"
  # The papers of the active printer (a private queue) as the Windows spooler reports them.
  echo "  solvanta-print.exe --info"
  "${print[@]}" --info --timeout 120 >"$work/out/info.out" 2>"$work/out/info.err" ||
    fail "--info failed ($?): $(cat "$work/out/info.err")"
  grep -Ei 'paper|a4|letter' "$work/out/info.out" | head -3 | sed 's/^/    /'
  grep -Eqi 'a4|letter' "$work/out/info.out" || fail "--info names no paper of the active queue"

  head -c $((10 * 1024 * 1024)) /dev/urandom >"$work/job.bin"
  local before file landed=""
  before=$(find "$CAPTURE_DIR" -name '*.bin' 2>/dev/null | wc -l)
  echo "  solvanta-print.exe --printer RawCapture --type raw (10 MiB)"
  "${print[@]}" --printer RawCapture --type raw --timeout 300 "Z:${work//\//\\}\\job.bin" \
    >"$work/out/print.out" 2>"$work/out/print.err" ||
    fail "printing failed ($?): $(cat "$work/out/print.err")"
  for _ in $(seq 1200); do
    if [ "$(find "$CAPTURE_DIR" -name '*.bin' | wc -l)" -gt "$before" ]; then
      for file in "$CAPTURE_DIR"/*.bin; do
        cmp -s "$file" "$work/job.bin" && landed=$file && break 2
      done
    fi
    sleep 0.1
  done
  [ -n "$landed" ] || fail "the raw job did not reach the capture server byte for byte"
  echo "  $landed: byte for byte the file printed"

  # A bitmap job: the plug-in draws it through wine's printer driver, which hands CUPS a page.
  python3 - "$work/page.bmp" <<'PY'
import struct, sys
w, h = 200, 100
row = (w * 3 + 3) & ~3
data = b"".join(b"".join(bytes((x % 256, y * 2 % 256, 128)) for x in range(w)) +
               b"\0" * (row - w * 3) for y in range(h))
header = struct.pack("<2sIHHI", b"BM", 54 + len(data), 0, 0, 54)
info = struct.pack("<IiiHHIIiiII", 40, w, h, 1, 24, 0, len(data), 2835, 2835, 0, 0)
open(sys.argv[1], "wb").write(header + info + data)
PY
  before=$(find "$CAPTURE_DIR" -name '*.bin' | wc -l)
  echo "  solvanta-print.exe --printer RawCapture --type bitmap"
  "${print[@]}" --printer RawCapture --type bitmap --timeout 300 "Z:${work//\//\\}\\page.bmp" \
    >"$work/out/bitmap.out" 2>"$work/out/bitmap.err" ||
    fail "printing the bitmap failed ($?): $(cat "$work/out/bitmap.err")"
  landed=""
  for _ in $(seq 1200); do
    for file in "$CAPTURE_DIR"/*.bin; do
      [ -f "$file" ] || continue
      [ "$(find "$CAPTURE_DIR" -name '*.bin' | wc -l)" -gt "$before" ] || break
      cmp -s "$file" "$work/job.bin" && continue
      # A page of the driver's output: PostScript with one page, or a PDF with one.
      if grep -aqE '^%%Page: |/Type ?/Page[^s]' "$file"; then landed=$file && break 2; fi
    done
    sleep 0.1
  done
  [ -n "$landed" ] || fail "the bitmap job did not reach the capture server as a page"
  echo "  $landed: a page ($(head -c 64 "$landed" | tr -dc '[:print:]' | cut -c1-30))"
)

status=0
if [ "$mode" = reduced ]; then
  step "C program test under wine64"
  ctest --test-dir build-win64 --output-on-failure -R '^channels_c_api$' --timeout 300 || status=$?
  # The print plug-in's back-end and module under wine, against the private CUPS.
  step "print plug-in tests under wine64"
  ctest --test-dir build-win64 --output-on-failure \
    -R '^(print_cups_start|print_spooler|print_module|print_module_load_.*|print_cups_stop)$' --timeout 600 || status=$?
else
  step "tests under wine64"
  if ! ctest --test-dir build-win64 --output-on-failure -j "$jobs" --timeout 600 -LE display; then
    # Now and then under wine a test process ends at once with no output at all (seen once in
    # some sixty runs of a test that passed hundreds of times on its own, under load as well):
    # each failed test runs once more, alone, and only a second failure counts. The ones that
    # needed it are named, so that a test failing now and then is still seen.
    echo "  failed on the first run: $(tr '\n' ' ' <build-win64/Testing/Temporary/LastTestsFailed.log)"
    step "the failed tests once more, one at a time"
    ctest --test-dir build-win64 --output-on-failure --timeout 600 --rerun-failed || status=$?
  fi
  # The tests that open windows, on a virtual display, with a wineserver started there and the
  # prefix's usual graphics driver.
  "$wine" reg delete 'HKCU\Software\Wine\Drivers' /v Graphics /f >/dev/null 2>&1 || true
  "$wineserver" -k >/dev/null 2>&1 || true
  step "window tests under wine64"
  ctest --test-dir build-win64 --output-on-failure --timeout 600 -L display || status=$?
  "$wineserver" -k >/dev/null 2>&1 || true
  if [ -z "${DISPLAY:-}" ]; then null_graphics; fi
fi
# The wineserver of this prefix ends with its last program; make sure it does.
"$wineserver" -k >/dev/null 2>&1 || true

if [ "$mode" = full ]; then
  step "the road across the two systems"
  # Called as a command of its own (not under || or if), so that its set -e holds inside.
  set +e
  road build-win64 build
  road_status=$?
  set -e
  [ "$road_status" = 0 ] || status=$road_status
  step "the road in Windows programs (the Windows Agent)"
  set +e
  road_windows build-win64
  road_status=$?
  set -e
  [ "$road_status" = 0 ] || status=$road_status
fi
if [ "$mode" = full ]; then
  # The Windows installer made from build-win32 and checked (about 20 s); see the script.
  step "the Windows installer"
  tests/install/windows-installer-test.sh --build build-win32 || status=$?
fi
step "done (exit $status)"
exit $status
