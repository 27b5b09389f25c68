#!/usr/bin/env bash
# Installs the Debian packages for real in a fresh Debian 12 root and uses what they installed:
#
#   tests/install/install-test.sh [--packages DIR [--upgrade DIR]]
#
# Without --packages it builds them first (scripts/package.sh, lintian included), and a second
# set of a higher version for the upgrade (given with --upgrade, made with
# scripts/package.sh --version 0.1.0+test1; without it there is no upgrade step). What the
# programs printed is kept in build/install-test/ (SOLVANTA_INSTALL_LOGS). Needs root (chroot,
# mounts). Then, in a root made by tests/install/base-root.sh (cached for the day) and mounted as an
# overlay so that the cached root stays untouched:
#
#   1. the packages' dependencies from Debian's archive, a user "tester", the list of files;
#   2. apt-get install ./*.deb: the machine settings have a log key of their own;
#   3. the Agent started as the autostart entry starts it, without a display, as tester: it
#      listens on 127.0.0.1 and has loaded the print plug-in beside it;
#   4. the installed solvanta-print lists the printers of a private CUPS (run outside the root on
#      loopback) through that Agent, a raw job reaches the capture printer byte for byte and an
#      XPS document as the PDF the installed renderer made of it;
#      another user's gets no link; the logs open with the machine's key, not the shipped one;
#   5. a small C application built against the installed headers with pkg-config, and again with
#      CMake's find_package, runs and uses the library from the library's own folder;
#   6. the gateway's ExecStart from its systemd unit, run as the unit's user, answers on
#      loopback, makes a session in its state folder and stops on SIGTERM;
#   7. the upgrade to the higher version keeps the log key and the edited settings files;
#   8. remove keeps the settings, purge takes everything: the list of files and the users are
#      those of step 1 again, and nothing runs in the root.
#
# Everything it starts is stopped and every mount undone when it ends, also on Ctrl-C. It talks
# only to loopback and to Debian's archive (for the dependencies). Prints the time of each step.
set -euo pipefail
cd "$(dirname "$0")/../.."
repo=$PWD

packages=""
upgrade=""
while [ $# -gt 0 ]; do
  case "$1" in
    --packages) packages=$(cd "${2:?--packages needs a folder}" && pwd); shift 2 ;;
    --upgrade) upgrade=$(cd "${2:?--upgrade needs a folder}" && pwd); shift 2 ;;
    *) echo "usage: tests/install/install-test.sh [--packages DIR [--upgrade DIR]]" >&2; exit 2 ;;
  esac
done
if [ "$(id -u)" -ne 0 ]; then
  echo "install-test.sh: needs root (chroot and mounts)" >&2
  exit 1
fi

started=$SECONDS
step_started=$SECONDS
step() {
  echo "== $* (at $((SECONDS - started)) s; the step before took $((SECONDS - step_started)) s)"
  step_started=$SECONDS
}
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

work=$(mktemp -d /tmp/solvanta-install.XXXXXX)
# The private CUPS lives below it, and its back-ends run as the user lp.
chmod 755 "$work"
root=$work/root
mounted=()
cups_dir=""

# Processes whose root is ours: only what this test started runs there.
root_pids() {
  local d r
  for d in /proc/[0-9]*; do
    r=$(readlink "$d/root" 2>/dev/null) || continue
    [ "$r" = "$root" ] && echo "${d#/proc/}"
  done
  return 0
}

# The processes in the throwaway root that run the program at path $1 (inside the root).
root_pids_of() {
  local p exe
  for p in $(root_pids); do
    exe=$(readlink "/proc/$p/exe" 2>/dev/null) || continue
    [[ "$exe" == *"$1" ]] && echo "$p"
  done
  return 0
}

cleanup() {
  local status=$?
  set +e
  local pids
  pids=$(root_pids)
  if [ -n "$pids" ]; then
    kill $pids 2>/dev/null
    for _ in $(seq 50); do [ -z "$(root_pids)" ] && break; sleep 0.1; done
    pids=$(root_pids)
    [ -n "$pids" ] && kill -9 $pids 2>/dev/null
  fi
  [ -n "$cups_dir" ] && "$repo/scripts/cups-test-server.sh" stop "$cups_dir" >/dev/null 2>&1
  local logs=${SOLVANTA_INSTALL_LOGS:-$repo/build/install-test}
  rm -rf "$logs" && mkdir -p "$logs" && cp "$work"/*.out "$work"/*.log "$work"/*.txt "$logs/" 2>/dev/null
  # With the throwaway root's settings, whose key opens them.
  [ -d "$root/var/log/solvanta" ] && cp -r "$root/var/log/solvanta" "$logs/solvanta-logs" 2>/dev/null &&
    cp "$root/etc/solvanta/registry.ini" "$logs/solvanta-logs/" 2>/dev/null
  [ -n "$cups_dir" ] && cp -r "$cups_dir/main/log" "$logs/cups-log" 2>/dev/null
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    umount "${mounted[i]}" 2>/dev/null || umount -l "${mounted[i]}" 2>/dev/null
  done
  # The folder is removed only when nothing is mounted below it any more (/dev is bound there).
  if grep -q " $work/" /proc/self/mounts; then
    echo "install-test.sh: mounts remain under $work; it is left in place" >&2
  else
    rm -rf "$work"
  fi
  exit $status
}
trap cleanup EXIT
trap 'exit 130' INT TERM
# A command that fails outside the checks ends the test too, and says so.
trap 'echo "FAIL: line $LINENO: $BASH_COMMAND" >&2' ERR

mount_in() { # mount_in TARGET mount-arguments...
  local target=$1
  shift
  mkdir -p "$target"
  mount "$@" "$target"
  mounted+=("$target")
}

# A command in the root, with a clean environment.
in_root() {
  chroot "$root" /usr/bin/env -i PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin HOME=/root \
    LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"
}
# A command in the root as one of the test's users.
as_user() {
  local user=$1
  shift
  chroot "$root" /usr/bin/setpriv --reuid="$user" --regid="$user" --init-groups \
    /usr/bin/env -i PATH=/usr/bin:/bin HOME="/home/$user" USER="$user" LOGNAME="$user" \
    LANG=C.UTF-8 "$@"
}
as_tester() { as_user tester "$@"; }
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
wait_for() { # wait_for SECONDS command...: true once the command succeeds
  local limit=$1
  shift
  local until=$((SECONDS + limit))
  while [ $SECONDS -lt $until ]; do
    "$@" && return 0
    sleep 0.2
  done
  return 1
}

# --- the packages ------------------------------------------------------------------------------
if [ -z "$packages" ]; then
  step "building the packages (scripts/package.sh --lintian)"
  packages=$work/packages
  scripts/package.sh --lintian --output "$packages"
  upgrade=$work/upgrade
  scripts/package.sh --version 0.1.0+test1 --output "$upgrade" >/dev/null
fi
debs=("$packages"/solvanta-*.deb)
[ -e "${debs[0]}" ] || fail "no solvanta-*.deb in $packages"
names=()
for deb in "${debs[@]}"; do names+=("$(dpkg-deb -f "$deb" Package)"); done

# --- the root -----------------------------------------------------------------------------------
step "the Debian 12 root"
base=$(tests/install/base-root.sh)
mkdir -p "$work/upper" "$work/overlay-work" "$root"
if ! mount -t overlay overlay -o "lowerdir=$base,upperdir=$work/upper,workdir=$work/overlay-work" \
  "$root" 2>/dev/null; then
  echo "(no overlay file system here: copying the root)"
  cp -a "$base/." "$root/"
else
  mounted+=("$root")
fi
mount_in "$root/proc" -t proc proc
mount_in "$root/dev" --bind /dev
mount_in "$root/dev/shm" -t tmpfs -o mode=1777,size=512m tmpfs
mount_in "$root/run" -t tmpfs -o mode=0755,size=64m tmpfs
archives=${SOLVANTA_INSTALL_ROOT_CACHE:-$HOME/.cache/solvanta-install-root}/apt-archives
mkdir -p "$archives/partial"
mount_in "$root/var/cache/apt/archives" --bind "$archives"
cp /etc/resolv.conf "$root/etc/resolv.conf"
# dpkg's output goes straight to the logs: no terminal of the caller's is handed to it.
printf 'Dpkg::Use-Pty "0";\n' >"$root/etc/apt/apt.conf.d/90solvanta-install-test"
# Nothing is started by a maintainer script in here (there is no systemd either).
printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
chmod 755 "$root/usr/sbin/policy-rc.d"

step "the packages' dependencies from Debian's archive"
deps=$(for deb in "${debs[@]}"; do dpkg-deb -f "$deb" Depends; done | tr ',' '\n' |
  sed 's/^ *//; s/ *$//' | grep -v '^solvanta-' | sort -u | paste -sd, -)
in_root apt-get update -qq
in_root apt-get satisfy -y -qq --no-install-recommends "$deps" </dev/null >"$work/deps.log" ||
  { tail -20 "$work/deps.log"; fail "the dependencies did not install"; }
in_root useradd --create-home --uid 43210 --shell /bin/sh tester
in_root useradd --create-home --uid 43211 --shell /bin/sh other

# The file list: path, type, mode, owner and group of everything but the package manager's own
# records and caches, the kernel's file systems and the test user's home (the Agent's settings
# there are the user's, kept like any user's files); and the user and group databases.
snapshot() {
  in_root find / -xdev \( -path /proc -o -path /sys -o -path /dev -o -path /run -o -path /tmp \
    -o -path /var/tmp -o -path /home -o -path /var/lib/dpkg -o -path /var/lib/apt \
    -o -path /var/cache/apt -o -path /var/cache/debconf -o -path /var/cache/ldconfig \
    -o -path /var/log/apt -o -path /var/log/dpkg.log -o -path /var/log/alternatives.log \
    -o -path /etc/ld.so.cache -o -path /usr/sbin/policy-rc.d \) -prune \
    -o -printf '%p %y %m %u %g\n' | sort
  in_root sh -c 'cut -d: -f1,3,4,6,7 /etc/passwd; cut -d: -f1,3,4 /etc/group' | sed 's/^/db /'
}
snapshot >"$work/before.txt"

# --- install ------------------------------------------------------------------------------------
step "apt-get install ./solvanta-*.deb"
mkdir -p "$root/tmp/packages"
cp "${debs[@]}" "$root/tmp/packages/"
in_root sh -c 'apt-get install -y -qq --no-install-recommends /tmp/packages/*.deb' </dev/null \
  >"$work/install.log" || { tail -30 "$work/install.log"; fail "the packages did not install"; }
for name in "${names[@]}"; do
  in_root dpkg-query -W -f='${Package} ${Version} ${Status}\n' "$name"
done

registry=$root/etc/solvanta/registry.ini
[ -f "$registry" ] || fail "no /etc/solvanta/registry.ini after the install"
key=$(sed -n 's/^LogKey=//p' "$registry")
shipped=$(sed -n 's/^LogKey=//p' tools/registry.ini)
[[ "$key" =~ ^[0-9a-f]{64}$ ]] || fail "the log key is not 64 random hexadecimal digits"
[ "$key" != "$shipped" ] || fail "the machine kept the shipped log key"
grep -qx 'DebugPath=/etc/solvanta/' "$registry" || fail "registry.ini does not point at /etc/solvanta"
[ "$(in_root stat -c '%a %U' /var/log/solvanta)" = "1733 root" ] || fail "/var/log/solvanta is not 1733"
echo "machine settings: a log key of its own, logs to /var/log/solvanta"
# Logging on for everything below, which also leaves an edited conffile for the upgrade.
sed -i 's/^Enabled=False/Enabled=True/' "$root/etc/solvanta/Pylox.ini"

# --- the Agent and solvanta-print ------------------------------------------------------------
step "a private CUPS on loopback"
cups_dir=$work/cups
scripts/cups-test-server.sh start "$cups_dir"
# shellcheck disable=SC1091
. "$cups_dir/env"

step "the Agent as the autostart entry starts it"
exec_line=$(sed -n 's/^Exec=//p' "$root/etc/xdg/autostart/solvanta-agent.desktop")
[ -n "$exec_line" ] || fail "the autostart entry has no Exec line"
# shellcheck disable=SC2086
as_tester QT_QPA_PLATFORM=offscreen CUPS_SERVER="$CUPS_MAIN" $exec_line \
  >"$work/agent.out" 2>&1 &
agent_port() { sed -n 's/.*Server started at \([0-9][0-9]*\).*/\1/p' "$work/agent.out" | head -n1; }
agent_started() { [ -n "$(agent_port)" ]; }
wait_for 30 agent_started || { cat "$work/agent.out"; fail "the Agent did not start"; }
port=$(agent_port)
listening=$(in_root ss -Hltn "sport = :$port" | awk '{print $4}')
[ "$listening" = "127.0.0.1:$port" ] || fail "the Agent listens on '$listening', not 127.0.0.1:$port"
agent_pid=$(root_pids_of /usr/lib/solvanta/agent/Solvanta.Channels.Agent)
[ -n "$agent_pid" ] || fail "no Agent runs from /usr/lib/solvanta/agent"
grep -q 'Solvanta.Channels.Print.so' "$root/home/tester/.config/Solvanta/LocalServer.ini" ||
  fail "the Agent did not find the print plug-in beside it"
# A second start in the same login session ends at once.
# shellcheck disable=SC2086
as_tester QT_QPA_PLATFORM=offscreen $exec_line >"$work/agent2.out" 2>&1 ||
  fail "a second Agent did not end with status 0"
[ "$(root_pids_of /usr/lib/solvanta/agent/Solvanta.Channels.Agent | wc -l)" = 1 ] ||
  fail "a second Agent stays running"
echo "Agent: listening on 127.0.0.1:$port, print plug-in loaded, one instance"

step "solvanta-print through the Agent"
secret=$(cat "$root/home/tester/.config/Solvanta/Agent.secret")
url="ws://127.0.0.1:$port/?agentsecret=$secret"
as_tester solvanta-print --session S1 --url "$url" --list >"$work/list.out" 2>&1 ||
  { cat "$work/list.out"; fail "solvanta-print --list failed"; }
for printer in PdfQueue RawCapture LaserJet; do
  grep -q "$printer" "$work/list.out" || { cat "$work/list.out"; fail "$printer is not listed"; }
done
head -c 200000 /dev/urandom >"$root/tmp/job.bin"
chmod 644 "$root/tmp/job.bin"
as_tester solvanta-print --session S1 --url "$url" --printer RawCapture --type raw /tmp/job.bin \
  >"$work/print.out" 2>&1 || { cat "$work/print.out"; fail "the raw job failed"; }
captured() {
  local f
  for f in "$CAPTURE_DIR"/*.bin; do
    [ -f "$f" ] && cmp -s "$f" "$root/tmp/job.bin" && return 0
  done
  return 1
}
wait_for 30 captured || fail "the raw job did not reach the capture printer whole"
# An XPS document is rendered to PDF by the program the package put beside the plug-in; the raw
# queue takes the PDF as it comes.
python3 tests/install/make-xps.py "$root/tmp/page.xps"
chmod 644 "$root/tmp/page.xps"
pdf_captures() { grep -l '^%PDF' "$CAPTURE_DIR"/*.bin 2>/dev/null | wc -l; }
pdfs_before=$(pdf_captures || true)
as_tester solvanta-print --session S1 --url "$url" --printer RawCapture --type xps /tmp/page.xps \
  >"$work/print-xps.out" 2>&1 || { cat "$work/print-xps.out"; fail "the XPS job failed"; }
rendered() { [ "$(pdf_captures || true)" -gt "$pdfs_before" ]; }
wait_for 30 rendered || fail "the XPS job did not reach the printer as PDF"
connector=$(root_pids_of /usr/lib/x86_64-linux-gnu/solvanta/Solvanta.Channels.GwConnector | wc -l)
[ "$connector" -ge 1 ] || fail "the library did not start the gateway connector beside it"
# Another user of the machine, even with the secret, gets no link to tester's Agent.
status=0
as_user other solvanta-print --session S2 --url "$url" --timeout 15 --list >"$work/other.out" 2>&1 ||
  status=$?
[ "$status" = 3 ] || { cat "$work/other.out"; fail "another user's solvanta-print got status $status, not 3"; }
# ... because the Agent refused it, as its log says (naming that user: a program of another user
# of this machine, outside the root, may knock at the same port).
other_uid=$(in_root id -u other)
agent_refused() {
  in_root bash -c "solvanta-logread --key-file <(sed -n 's/^LogKey=//p' /etc/solvanta/registry.ini) \
    /var/log/solvanta/Solvanta.Channels.Agent_$agent_pid.sil" 2>/dev/null |
    grep -F "belongs to another user (uid $other_uid)" >/dev/null
}
wait_for 30 agent_refused || fail "the Agent's log does not say it refused another user's connection"
echo "solvanta-print: printers listed, 200000 bytes raw byte for byte, XPS rendered to PDF," \
  "another user refused"

step "the logs open with the machine's key"
logs=("$root"/var/log/solvanta/*.sil)
# The channel library's main log in solvanta-print (not its error log).
print_logs=("$root"/var/log/solvanta/libSolvanta.Channels_solvanta-print_[0-9]*[0-9].sil)
[ -e "${print_logs[0]}" ] || fail "solvanta-print's library logged nothing in /var/log/solvanta"
log=${print_logs[0]#"$root"}
[ "$(in_root stat -c '%a %U' "$log")" = "600 tester" ] || fail "$log is not tester's alone"
in_root bash -c "solvanta-logread --key-file <(sed -n 's/^LogKey=//p' /etc/solvanta/registry.ini) $log" \
  >"$work/log.txt" || fail "solvanta-logread does not open $log with the machine's key"
grep -q 'Lib.Name: /usr/lib/x86_64-linux-gnu/solvanta/libSolvanta.Channels.so' "$work/log.txt" ||
  fail "the log has no header naming the installed library"
status=0
in_root solvanta-logread --key "$shipped" "$log" >/dev/null 2>&1 || status=$?
[ "$status" = 2 ] || fail "the shipped key opens the log (status $status)"
echo "logs: ${#logs[@]} files, read with the machine's key, refused with the shipped one"

# --- an application developer -----------------------------------------------------------------
step "a C application built against the installed files"
mkdir -p "$root/tmp/app"
cp tests/install/app/app.c tests/install/app/CMakeLists.txt "$root/tmp/app/"
in_root sh -c 'cd /tmp/app && cc -o app-pc app.c $(pkg-config --cflags --libs solvanta-channels) -ldl'
in_root sh -c 'cd /tmp/app && cmake -S . -B build >/dev/null && cmake --build build >/dev/null'
for app in /tmp/app/app-pc /tmp/app/build/app; do
  out=$(in_root "$app") || fail "$app failed"
  [ "$out" = "library=/usr/lib/x86_64-linux-gnu/solvanta/libSolvanta.Channels.so" ] ||
    fail "$app loaded the library from elsewhere: $out"
done
echo "application: built with pkg-config and with CMake, library used from its own folder"

# --- the gateway -------------------------------------------------------------------------------
step "the gateway's ExecStart as the unit's user"
unit=$root/lib/systemd/system/solvanta-gateway.service
unit_user=$(sed -n 's/^User=//p' "$unit")
[ "$unit_user" = solvanta-gateway ] || fail "the unit runs as '$unit_user'"
in_root getent passwd "$unit_user" | grep ':/usr/sbin/nologin$' >/dev/null || fail "no system user $unit_user"
[ "$(in_root stat -c '%a %U' /var/lib/solvanta-gateway)" = "700 $unit_user" ] ||
  fail "the state folder is not the gateway's alone"
gateway_port=$(free_port)
sed -i "s/^GATEWAY_OPTIONS=.*/GATEWAY_OPTIONS=--bind 127.0.0.1 --port $gateway_port/" \
  "$root/etc/solvanta/gateway.conf"
# The command as systemd makes it: the environment file's values, $NAME split into words.
env_file=$(sed -n 's/^EnvironmentFile=-\{0,1\}//p' "$unit")
declare -A unit_env=()
while IFS= read -r line; do
  [[ "$line" =~ ^([A-Za-z_][A-Za-z0-9_]*)=(.*)$ ]] && unit_env[${BASH_REMATCH[1]}]=${BASH_REMATCH[2]}
done <"$root$env_file"
command=()
for word in $(sed -n 's/^ExecStart=//p' "$unit"); do
  if [[ "$word" =~ ^\$([A-Za-z_][A-Za-z0-9_]*)$ ]]; then
    # shellcheck disable=SC2206
    command+=(${unit_env[${BASH_REMATCH[1]}]:-})
  else
    command+=("$word")
  fi
done
echo "ExecStart: ${command[*]}"
chroot "$root" /usr/bin/setpriv --reuid="$unit_user" --regid="$unit_user" --init-groups \
  /usr/bin/env -i PATH=/usr/bin:/bin "${command[@]}" >"$work/gateway.out" 2>&1 &
gateway_job=$!
wait_for 20 curl -fs -o "$work/status.html" "http://127.0.0.1:$gateway_port/" ||
  { cat "$work/gateway.out"; fail "the gateway does not answer on 127.0.0.1:$gateway_port"; }
grep -qi 'session' "$work/status.html" || fail "the gateway's status page is not its own"
chroot "$root" /usr/bin/setpriv --reuid="$unit_user" --regid="$unit_user" --init-groups \
  /usr/sbin/solvanta-gateway session new --id T1 --state /var/lib/solvanta-gateway \
  >"$work/session.out" || fail "the gateway's user cannot make a session"
grep -q 'T1' "$work/session.out" || fail "session new printed no urls"
gateway_pid=$(root_pids_of /usr/lib/solvanta/gateway/Solvanta.Channels.Gateway)
[ -n "$gateway_pid" ] || fail "no gateway runs"
[ "$(awk '/^Uid:/ {print $2}' "/proc/$gateway_pid/status")" = \
  "$(in_root id -u "$unit_user")" ] || fail "the gateway does not run as $unit_user"
kill -TERM "$gateway_pid"
status=0
wait "$gateway_job" || status=$?
[ "$status" = 0 ] || { cat "$work/gateway.out"; fail "the gateway ended with $status on SIGTERM"; }
echo "gateway: answered on 127.0.0.1:$gateway_port as $unit_user, made a session, stopped"

# --- upgrade ---------------------------------------------------------------------------------
if [ -n "$upgrade" ]; then
  step "upgrade to the next version"
  rm -f "$root"/tmp/packages/*.deb
  cp "$upgrade"/solvanta-*.deb "$root/tmp/packages/"
  in_root sh -c 'apt-get install -y -qq --no-install-recommends /tmp/packages/*.deb' \
    </dev/null >"$work/upgrade.log" || { tail -30 "$work/upgrade.log"; fail "the upgrade failed"; }
  for name in "${names[@]}"; do
    [ "$(in_root dpkg-query -W -f='${Version}' "$name")" = 0.1.0+test1 ] ||
      fail "$name was not upgraded"
  done
  [ "$(sed -n 's/^LogKey=//p' "$registry")" = "$key" ] || fail "the upgrade changed the log key"
  grep -qx 'Enabled=True' "$root/etc/solvanta/Pylox.ini" || fail "the upgrade lost Pylox.ini's edit"
  grep -q -- "--port $gateway_port" "$root/etc/solvanta/gateway.conf" ||
    fail "the upgrade lost gateway.conf's edit"
  in_root getent passwd solvanta-gateway >/dev/null || fail "the upgrade lost the gateway's user"
  [ -d "$root/var/lib/solvanta-gateway" ] && [ -n "$(ls -A "$root/var/lib/solvanta-gateway")" ] ||
    fail "the upgrade lost the gateway's state"
  echo "upgrade: log key, edited settings, user and state kept"
fi

# --- removal -----------------------------------------------------------------------------------
step "stopping the Agent and the gateway connector"
# Removing the packages does not end users' programs: they end here as at a logout.
for p in $(root_pids); do kill -TERM "$p"; done
nothing_runs() { [ -z "$(root_pids)" ]; }
wait_for 15 nothing_runs || fail "still running after SIGTERM: $(root_pids)"

step "remove, then purge"
in_root apt-get remove -y -qq "${names[@]}" </dev/null >"$work/remove.log" ||
  { tail -20 "$work/remove.log"; fail "apt-get remove failed"; }
for kept in /etc/solvanta/registry.ini /etc/solvanta/Pylox.ini /etc/solvanta/gateway.conf \
  /etc/xdg/autostart/solvanta-agent.desktop /var/lib/solvanta-gateway; do
  [ -e "$root$kept" ] || fail "remove took $kept, which only purge may take"
done
[ ! -e "$root/usr/lib/solvanta" ] || fail "remove left /usr/lib/solvanta"
in_root apt-get purge -y -qq "${names[@]}" </dev/null >"$work/purge.log" ||
  { tail -20 "$work/purge.log"; fail "apt-get purge failed"; }
left=$(in_root dpkg-query -W -f='${Package} ${Status}\n' 'solvanta-*' 2>/dev/null |
  grep -v 'not-installed' || true)
[ -z "$left" ] || fail "dpkg still knows: $left"
snapshot >"$work/after.txt"
if ! diff -u "$work/before.txt" "$work/after.txt"; then
  fail "the purge left the differences above"
fi
[ -z "$(root_pids)" ] || fail "processes run in the root after the purge: $(root_pids)"
echo "purge: the file list and the user database are those before the install; nothing runs"

step "done"
echo "PASS: install test in $((SECONDS - started)) s"
