#!/usr/bin/env bash
# Several reference gateways behind Debian's nginx on this machine, as a deployment runs them
# (docs/deployment.md), until this script is stopped.
#
#   scripts/gateway-cluster.sh [--gateways N] [--port PORT] [--state DIR] [--cert FILE --key FILE]
#                              [--gateway PROGRAM]
#
# Starts N gateways (default 2) on free loopback ports sharing one state folder (--state, else one
# it makes), and nginx on 127.0.0.1:PORT (default a free port) with deploy/nginx/solvanta-gateways.conf:
# TLS ends at nginx, each session's links go to the gateway its id hashes to. Without --cert and
# --key it makes a private CA and a certificate for 127.0.0.1 and localhost signed by it.
# PROGRAM is the gateway (default build/bin/Solvanta.Channels.Gateway). Once everything answers
# it prints, one per line:
#
#   public-url=https://127.0.0.1:PORT/     what "session new --public-url" is given
#   ca-file=FILE                           the private CA (only when it made one)
#   spki=BASE64                            SHA-256 of the certificate's public key (for
#                                          Chromium's --ignore-certificate-errors-spki-list)
#   state=DIR
#   access-log=FILE                        nginx's log: which gateway served which session
#   gateway=N pid=PID address=127.0.0.1:PORT   one line per gateway
#   nginx pid=PID
#   ready
#
# It restarts nothing: a gateway that dies is reported on standard error and its sessions move
# to the others; in production a process manager (systemd) restarts it. It ends when nginx ends
# or every gateway has, and on SIGTERM or SIGINT; then it stops everything it started and removes
# what it made (its folder, and the state folder when it made that). Exit codes: 0 after a stop
# request, 1 when something could not start or ended by itself, 2 for a bad command line.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
template=$root/deploy/nginx/solvanta-gateways.conf
gateway_program=$root/build/bin/Solvanta.Channels.Gateway
gateways=2
port=
state=
cert=
key=

usage() {
  sed -n '5,6p' "$0" | sed 's/^# \{0,1\}/usage: /' >&2
  exit 2
}
while [ $# -gt 0 ]; do
  case "$1" in
  --gateways | --port | --state | --cert | --key | --gateway)
    [ $# -ge 2 ] || usage
    case "$1" in
    --gateways) gateways=$2 ;;
    --port) port=$2 ;;
    --state) state=$2 ;;
    --cert) cert=$2 ;;
    --key) key=$2 ;;
    --gateway) gateway_program=$2 ;;
    esac
    shift 2
    ;;
  -h | --help) sed -n '2,30p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
  *) echo "gateway-cluster.sh: unknown option '$1'" >&2; usage ;;
  esac
done
[[ "$gateways" =~ ^[1-9][0-9]?$ ]] || { echo "gateway-cluster.sh: --gateways takes 1 to 99" >&2; exit 2; }
[ -z "$port" ] || [[ "$port" =~ ^[1-9][0-9]{0,4}$ && "$port" -le 65535 ]] ||
  { echo "gateway-cluster.sh: bad --port '$port'" >&2; exit 2; }
if { [ -n "$cert" ] && [ -z "$key" ]; } || { [ -z "$cert" ] && [ -n "$key" ]; }; then
  echo "gateway-cluster.sh: --cert and --key go together" >&2
  exit 2
fi
for program in "$gateway_program" nginx openssl; do
  command -v "$program" >/dev/null ||
    { echo "gateway-cluster.sh: $program is missing (scripts/install-deps.sh installs nginx)" >&2; exit 1; }
done
[ -f "$template" ] || { echo "gateway-cluster.sh: $template is missing" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/solvanta-cluster.XXXXXX")
made_state=
pids=()
nginx_pid=

# Whatever way the script ends: everything it started is stopped, what it made is removed.
cleanup() {
  local status=$?
  trap - EXIT INT TERM
  set +e
  [ -n "$nginx_pid" ] && kill -TERM "$nginx_pid" 2>/dev/null
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  for pid in "$nginx_pid" "${pids[@]}"; do
    [ -n "$pid" ] || continue
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  rm -rf "$work"
  [ -n "$made_state" ] && rm -rf "$made_state"
  exit "$status"
}
stop_requested() {
  trap - INT TERM
  exit 0
}
trap cleanup EXIT
trap stop_requested INT TERM

fail() {
  echo "gateway-cluster.sh: $*" >&2
  exit 1
}

if [ -z "$state" ]; then
  state=$work/state
  made_state=$state
fi

ca_file=
if [ -z "$cert" ]; then
  # A private CA of this run and a server certificate for the loopback names signed by it.
  mkdir -m 700 "$work/tls"
  (
    cd "$work/tls"
    printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' >server.ext
    openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 7 \
      -subj /CN=Solvanta-gateway-cluster-CA -addext basicConstraints=critical,CA:TRUE \
      -addext keyUsage=critical,keyCertSign,cRLSign
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key \
      -out server.csr -subj /CN=localhost
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem \
      -days 7 -extfile server.ext
    # The CA's key is of no further use: nothing else is ever signed with it.
    rm -f ca.key server.csr ca.srl
    chmod 600 server.key
  ) >"$work/openssl.log" 2>&1 || fail "openssl could not make the certificates: $(cat "$work/openssl.log")"
  cert=$work/tls/server.pem
  key=$work/tls/server.key
  ca_file=$work/tls/ca.pem
fi
[ -r "$cert" ] && [ -r "$key" ] || fail "cannot read $cert or $key"
spki=$(openssl x509 -in "$cert" -pubkey -noout | openssl pkey -pubin -outform der |
  openssl dgst -sha256 -binary | base64) || fail "$cert is no PEM certificate"

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
[ -n "$port" ] || port=$(free_port)
public_url=https://127.0.0.1:$port/

# The gateways: each on a free port of its own (it picks one and says which), one state folder.
mkdir -p "$work/gateways"
addresses=()
for ((n = 1; n <= gateways; n++)); do
  "$gateway_program" --bind 127.0.0.1 --port 0 --state "$state" --public-url "$public_url" \
    --trusted-proxy 127.0.0.1 >"$work/gateways/$n.out" 2>"$work/gateways/$n.err" &
  pids+=($!)
done
for ((n = 1; n <= gateways; n++)); do
  address=
  for _ in $(seq 100); do
    address=$(sed -n 's|^Gateway listening at http://\(127\.0\.0\.1:[0-9]*\)/$|\1|p' "$work/gateways/$n.out")
    [ -n "$address" ] && break
    kill -0 "${pids[n - 1]}" 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$address" ] || fail "gateway $n did not start: $(cat "$work/gateways/$n.err")"
  addresses+=("$address")
done

# nginx with the shipped configuration, the placeholders filled in.
run=$work/nginx
mkdir -p "$run"
upstreams=
for address in "${addresses[@]}"; do
  upstreams+="server $address max_fails=1 fail_timeout=10s; "
done
sed -e "s|@RUN_DIR@|$run|g" -e "s|@LISTEN@|127.0.0.1:$port|g" -e "s|@CERT@|$cert|g" \
  -e "s|@KEY@|$key|g" -e "s|@GATEWAYS@|$upstreams|g" "$template" >"$run/nginx.conf"
nginx -p "$run" -c "$run/nginx.conf" -e "$run/error.log" -t >"$run/check.log" 2>&1 ||
  fail "nginx refuses the configuration: $(cat "$run/check.log")"
nginx -p "$run" -c "$run/nginx.conf" -e "$run/error.log" -g 'daemon off;' \
  >"$run/nginx.out" 2>&1 &
nginx_pid=$!

# Ready once nginx answers over TLS and a gateway behind it answers (the certificate is checked
# by the clients that use it; this only waits for the road to be open).
ready=
for _ in $(seq 100); do
  if [ "$(curl -sk -o /dev/null --max-time 2 -w '%{http_code}' "$public_url" 2>/dev/null)" = 200 ]; then
    ready=1
    break
  fi
  kill -0 "$nginx_pid" 2>/dev/null || break
  sleep 0.1
done
[ -n "$ready" ] || fail "nginx did not serve at $public_url: $(cat "$run/error.log" "$run/nginx.out" 2>/dev/null)"

echo "public-url=$public_url"
[ -n "$ca_file" ] && echo "ca-file=$ca_file"
echo "spki=$spki"
echo "state=$state"
echo "access-log=$run/access.log"
for ((n = 1; n <= gateways; n++)); do
  echo "gateway=$n pid=${pids[n - 1]} address=${addresses[n - 1]}"
done
echo "nginx pid=$nginx_pid"
echo "ready"

# Serves until stopped. Nothing is restarted here.
declare -A live
for ((n = 1; n <= gateways; n++)); do live[${pids[n - 1]}]=$n; done
while :; do
  ended=
  wait -n -p ended "$nginx_pid" "${!live[@]}" || true
  [ -n "$ended" ] || continue
  if [ "$ended" = "$nginx_pid" ]; then
    nginx_pid=
    fail "nginx ended: $(tail -n 5 "$run/error.log" 2>/dev/null)"
  fi
  n=${live[$ended]:-}
  [ -n "$n" ] || continue
  unset "live[$ended]"
  echo "gateway-cluster.sh: gateway $n (pid $ended, ${addresses[n - 1]}) ended; not restarted, its sessions move to the others" >&2
  [ ${#live[@]} -gt 0 ] || fail "every gateway has ended"
done
