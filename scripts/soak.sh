#!/usr/bin/env bash
# Soak test of the print road under load and failures: many applications print at once for a long
# while, and meanwhile an application, the gateway connector or the Agent is killed at random.
#
#   scripts/soak.sh [BIN_DIR]      BIN_DIR: the built programs (default build/bin)
#
# Settings (environment):
#   SOAK_SECONDS   how long the applications print (default 600; scripts/test.sh runs 60)
#   SOAK_APPS      applications printing at once (default 20)
#   SOAK_MAX_MIB   largest job in MiB (default 8)
#   SOAK_TIMEOUT   solvanta-print's --timeout in seconds (default 30)
#   SOAK_SEED      seed of every random choice (default: taken from the clock; printed)
#   SOAK_KEEP=1    keep the work folder (logs, ledgers, samples) instead of removing it
#
# The layout is the demo's direct one: a private CUPS (scripts/cups-test-server.sh), the Agent in
# a folder of its own with the channel library and the print plug-in, and a session folder with
# the channel library, the gateway connector and solvanta-print beside Solvanta.Channels.ini,
# whose url leads straight to the Agent with its secret.
#
# Each application is a loop of solvanta-print runs, one job each: random bytes (raw) or a small
# valid PDF padded with a random stream (pdf), of a random size up to SOAK_MAX_MIB, both to the
# queue RawCapture. That queue is raw, so CUPS hands a PDF on untouched as well and the capture
# server (the queue's device) receives every job's bytes as they were sent: every job, of either
# type, is compared byte for byte. Meanwhile the script kills, at random intervals of 2 to 6 s, one
# event after another of a shuffled round {application, application, application, gateway
# connector, Agent}: an application with SIGKILL, the gateway connector with SIGKILL (the channel
# library of the next application starts it again by itself), the Agent with SIGTERM or SIGKILL,
# started again after 1 to 3 s as a user would. In the last third of the run only applications are
# killed, so the last Agent and gateway connector live long enough under load for a leak to show.
#
# Verdict; the script exits non-zero with a summary when any of these holds:
#   lost        solvanta-print ended with 0 but the job's bytes never arrived whole
#   duplicated  a job's bytes arrived more than once
#   stray       bytes arrived that are no job whole (a cut or mixed job)
#   crashed     solvanta-print ended by a signal the script did not send, or with an exit code
#               it does not document
#   hung        solvanta-print did not end within 4 x SOAK_TIMEOUT + 60 s (it was killed)
#   slow stop   the Agent did not end within 20 s of SIGTERM
#   unbounded   a resource figure broke its bound. Figures are sampled every second: threads,
#               open descriptors and resident memory of the Agent and the gateway connector, the
#               files this run left in the shared-memory folder (e.g. /dev/shm/solvanta-<uid>-<login
#               session>, counted by name: this session's objects, those of this run's
#               applications' process ids, every object one of this run's processes held, and
#               the ledgers of this run's processes in .owners, which name what each one made),
#               and the Agent's temporary job documents. "start" is taken when one warm-up job
#               has printed and everything is idle, "end" once every application has ended, CUPS
#               has handed on every job and 20 s have passed. The bounds (N = SOAK_APPS):
#                 threads    max <= start + 4N + 32     end <= start + 4
#                 fds        max <= start + 8N + 64     end <= start + 8
#                 RSS        max <= start + 32 MiB x N  end <= start + 128 MiB
#                 shm files  max <= start + 32N + 32    end <= start + 16
#                 job docs   max <= 2N + 4              end = 0
#               The end bounds catch what grows with every job or every killed client; the max
#               bounds catch what grows without waiting for the end.
# A job that ended with another documented code (no link, rejected, printer failure, "busy") was
# reported failed to its application: that is allowed, and counted by its message. So is a job
# killed with its application, whether or not it arrived (once).
#
# Everything started is stopped and the work folder removed when the script ends, also on Ctrl-C;
# the shared-memory files this run left are removed as well.
set -euo pipefail
cd "$(dirname "$0")/.."

bin=$(cd "${1:-${SOAK_BIN_DIR:-build/bin}}" && pwd)
seconds=${SOAK_SECONDS:-600}
apps=${SOAK_APPS:-20}
max_mib=${SOAK_MAX_MIB:-8}
timeout=${SOAK_TIMEOUT:-30}
seed=${SOAK_SEED:-$(($(date +%s%N) % 1000000))}
keep=${SOAK_KEEP:-0}
for setting in seconds apps max_mib timeout seed; do
  if ! [[ ${!setting} =~ ^[0-9]+$ ]]; then
    echo "soak.sh: $setting must be a whole number, not '${!setting}'" >&2
    exit 2
  fi
done
for program in Solvanta.Channels.Agent libSolvanta.Channels.so Solvanta.Channels.Print.so \
  Solvanta.Channels.Print.XpsRender Solvanta.Channels.GwConnector solvanta-print; do
  if [ ! -f "$bin/$program" ]; then
    echo "soak.sh: $bin/$program is missing; build first (or name the build's bin folder)" >&2
    exit 2
  fi
done

RANDOM=$seed
work=$(mktemp -d "${TMPDIR:-/tmp}/solvanta-soak.XXXXXX")
# CUPS's filters run as another user and must reach the job files.
chmod 755 "$work"
mkdir -p "$work"/{agent,session,config/Solvanta,logs,apps,docs,tmp}
session=soak$$x$seed
client=$work/session/solvanta-print
gwc=$work/session/Solvanta.Channels.GwConnector
# The shared-memory folder of this user and login session, chosen as the programs choose it
# (docs/platform-objects.md): the runtime folder, else the first name in /dev/shm that is ours or
# free, else the home folder.
private_dir() { [ -d "$1" ] && [ ! -L "$1" ] && [ "$(stat -c '%u %a' "$1")" = "$(id -u) 700" ]; }
login_session=$(cat /proc/self/sessionid 2>/dev/null || echo 4294967295)
nsdir=
for runtime in "${XDG_RUNTIME_DIR:-}" "/run/user/$(id -u)"; do
  if [ -n "$runtime" ] && [ "${runtime#/}" != "$runtime" ] && private_dir "$runtime"; then
    nsdir=$runtime/solvanta-$login_session
    break
  fi
done
if [ -z "$nsdir" ]; then
  for suffix in "" .1 .2 .3 .4 .5 .6 .7 .8 .9 .10 .11 .12 .13 .14 .15; do
    candidate=/dev/shm/solvanta-$(id -u)-$login_session$suffix
    if [ ! -e "$candidate" ] && [ ! -L "$candidate" ] || private_dir "$candidate"; then
      nsdir=$candidate
      break
    fi
  done
fi
[ -n "$nsdir" ] || nsdir=$(getent passwd "$(id -u)" | cut -d: -f6)/.solvanta-objects/$login_session
export SOLVANTA_REGISTRY=$work/no-registry.ini

step() { printf '== %s\n' "$*"; }
now() { date +%s; }

# --- stopping everything -------------------------------------------------------------------------

agent_pid=""
monitor_pid=""
worker_pids=()
# Processes are found by their exact program path (unique to this work folder) and ended by id.
pids_of() { pgrep -f "^$1( |\$)" || true; }

cleanup() {
  local status=$?
  trap - EXIT INT TERM
  set +e
  for pid in "${worker_pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in $(pids_of "$client"); do kill -9 "$pid" 2>/dev/null; done
  [ -n "$monitor_pid" ] && kill "$monitor_pid" 2>/dev/null
  if [ -n "$agent_pid" ]; then
    kill "$agent_pid" 2>/dev/null
    for _ in $(seq 100); do kill -0 "$agent_pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$agent_pid" 2>/dev/null
  fi
  for pid in $(pids_of "$gwc"); do kill -9 "$pid" 2>/dev/null; done
  for pid in "${worker_pids[@]}" $monitor_pid; do wait "$pid" 2>/dev/null; done
  scripts/cups-test-server.sh stop "$work/cups" >/dev/null 2>&1
  # The shared-memory objects this run left (named in the monitor's list) go with it.
  if [ -f "$work/shm-names" ] && [ -d "$nsdir" ]; then
    (cd "$nsdir" && xargs -r rm -rf -- <"$work/shm-names")
  fi
  if [ "$keep" = 1 ]; then
    echo "Work folder kept: $work"
  else
    rm -rf "$work"
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'echo; echo "soak.sh: interrupted, stopping what it started."; exit 130' INT TERM

# --- helpers written into the work folder --------------------------------------------------------

# A valid one-page PDF showing a tag, padded with a stream of random bytes to about the size.
cat >"$work/make_pdf.py" <<'PY'
import os, sys
path, size, tag = sys.argv[1], int(sys.argv[2]), sys.argv[3]
content = b"BT /F1 18 Tf 72 720 Td (" + tag.encode() + b") Tj ET"
pad = max(0, size - 900)
objects = [
    b"<< /Type /Catalog /Pages 2 0 R >>",
    b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
    b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 4 0 R >>"
    b" >> /Contents 5 0 R >>",
    b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    b"<< /Length %d >>\nstream\n" % len(content) + content + b"\nendstream",
    b"<< /Length %d >>\nstream\n" % pad + os.urandom(pad) + b"\nendstream",
]
out = bytearray(b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n")
offsets = []
for number, body in enumerate(objects, 1):
    offsets.append(len(out))
    out += b"%d 0 obj\n" % number + body + b"\nendobj\n"
xref = len(out)
out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
for offset in offsets:
    out += b"%010d 00000 n \n" % offset
out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
with open(path, "wb") as f:
    f.write(out)
PY

# The monitor: samples the figures every second into samples.tsv, takes every finished capture
# file's digest into captures.log (and removes the file, so a long run needs no room for them),
# and keeps the list of shared-memory objects of this run in shm-names. Stops when the file
# "stop" appears, after one last round.
cat >"$work/monitor.py" <<'PY'
import hashlib, os, re, sys, time
work, session, nsdir, client, gwc = sys.argv[1:6]
capture_dir = sys.argv[6]
phase_file, agent_file, pids_file = (os.path.join(work, n) for n in ("phase", "agent.pid", "pids.log"))
stop_file = os.path.join(work, "stop")
client_name = re.compile(r"^Pylox_RPCClient_(\d+)(?:[._]|$)")

def read(path, mode="r"):
    try:
        with open(path, mode) as f:
            return f.read()
    except OSError:
        return b"" if "b" in mode else ""

def live(pid):
    return pid > 0 and "State:\tZ" not in read("/proc/%d/status" % pid) and os.path.exists("/proc/%d" % pid)

def figures(pid):
    if not pid or not live(pid):
        return ["-", "-", "-"]
    status = read("/proc/%d/status" % pid)
    threads = re.search(r"^Threads:\s+(\d+)", status, re.M)
    rss = re.search(r"^VmRSS:\s+(\d+)", status, re.M)
    try:
        fds = len(os.listdir("/proc/%d/fd" % pid))
    except OSError:
        fds = None
    if not threads or not rss or fds is None:
        return ["-", "-", "-"]
    return [threads.group(1), str(fds), rss.group(1)]

def processes():
    gwcs, apps = [], []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        argv = read("/proc/%s/cmdline" % entry, "rb").split(b"\0")
        program = argv[0].decode(errors="replace") if argv else ""
        if program == gwc and live(int(entry)):
            gwcs.append(int(entry))
        elif program == client:
            apps.append(int(entry))
    return gwcs, apps

def held_names(pid):
    names = set()
    prefix = nsdir + "/"
    for line in read("/proc/%d/maps" % pid).splitlines():
        at = line.find(prefix)
        if at >= 0:
            names.add(line[at + len(prefix):].split(" ")[0])
    try:
        for fd in os.listdir("/proc/%d/fd" % pid):
            try:
                target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
            except OSError:
                continue
            if target.startswith(prefix):
                names.add(target[len(prefix):].split(" ")[0])
    except OSError:
        pass
    return names

def job_documents():
    count = 0
    tmp = os.path.join(work, "tmp")
    for folder in os.listdir(tmp) if os.path.isdir(tmp) else []:
        if folder.startswith("solvanta-print-jobs-"):
            for _, _, files in os.walk(os.path.join(tmp, folder)):
                count += len(files)
    return count

def harvest(out):
    try:
        names = sorted(os.listdir(capture_dir))
    except OSError:
        return
    for name in names:
        if name.endswith(".tmp"):
            continue
        path = os.path.join(capture_dir, name)
        digest, size = hashlib.md5(), 0
        with open(path, "rb") as f:
            for block in iter(lambda: f.read(1 << 20), b""):
                digest.update(block)
                size += len(block)
        out.write("%s %d %s %.1f\n" % (digest.hexdigest(), size, name, time.time()))
        out.flush()
        os.remove(path)

# The objects that were there before the run began (the script listed them before it started
# anything) are never this run's.
before = set(read(os.path.join(work, "shm-before")).split("\n"))
known, our_pids, services_seen, pids_seen = set(), set(), set(), 0
t0 = time.time()
samples = open(os.path.join(work, "samples.tsv"), "w")
samples.write("t\tphase\tagent_threads\tagent_fds\tagent_rss_kib\tgwc_threads\tgwc_fds\t"
              "gwc_rss_kib\tgwcs\tapps\tshm_files\tshm_kib\tjob_docs\n")
captures = open(os.path.join(work, "captures.log"), "a")
while True:
    last = os.path.exists(stop_file)
    lines = read(pids_file).split()
    our_pids.update(int(p) for p in lines[pids_seen:])
    pids_seen = len(lines)
    agent = int(read(agent_file).strip() or 0)
    gwcs, apps = processes()
    our_pids.update(apps)
    services_seen.update(p for p in gwcs + [agent] if p)
    for pid in [agent] + gwcs + apps:
        if pid:
            known |= held_names(pid)
    ours, kib = [], 0
    for name in os.listdir(nsdir) if os.path.isdir(nsdir) else []:
        if name in before:
            continue
        match = client_name.match(name)
        if name in known or session in name or (match and int(match.group(1)) in our_pids):
            ours.append(name)
            try:
                kib += os.stat(os.path.join(nsdir, name)).st_size // 1024
            except OSError:
                pass
    # The ledgers of this run's processes (what each made, kept until the process ended and the
    # next one swept it) count as files too.
    ledgers = os.path.join(nsdir, ".owners")
    for name in os.listdir(ledgers) if os.path.isdir(ledgers) else []:
        pid = name[len(".new-"):] if name.startswith(".new-") else name
        pid = pid.split("-")[0]
        if pid.isdigit() and int(pid) in our_pids | services_seen:
            ours.append(".owners/" + name)
    with open(os.path.join(work, "shm-names.tmp"), "w") as f:
        f.write("".join(n + "\n" for n in sorted(ours)))
    os.replace(os.path.join(work, "shm-names.tmp"), os.path.join(work, "shm-names"))
    harvest(captures)
    row = ["%.1f" % (time.time() - t0), read(phase_file).strip() or "-"]
    row += figures(agent) + figures(gwcs[0] if gwcs else 0)
    row += [str(len(gwcs)), str(len(apps)), str(len(ours)), str(kib), str(job_documents())]
    samples.write("\t".join(row) + "\n")
    samples.flush()
    if last:
        # What stayed behind, for the report.
        with open(os.path.join(work, "shm-end"), "w") as f:
            f.write("".join(n + "\n" for n in sorted(ours)))
        break
    time.sleep(1)
PY

# The verdict: the jobs' ledger against the captures, the figures against their bounds.
cat >"$work/report.py" <<'PY'
import collections, os, re, sys
work, apps, timeout = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
faults = []

def lines(name):
    path = os.path.join(work, name)
    return open(path).read().split("\n") if os.path.exists(path) else []

# ledger: job type bytes md5 exit pid seconds
jobs = [l.split() for l in lines("ledger") if l.strip()]
killed = {l.split()[2] for l in lines("kills.log") if l.startswith("app ")}
hung = {l.split()[1] for l in lines("hung.log") if l.strip()}
arrived = collections.Counter(l.split()[0] for l in lines("captures.log") if l.strip())
job_digests = {j[3] for j in jobs}
documented = {0, 1, 3, 4, 5, 130}
count = collections.Counter()
messages = collections.Counter()
for job, kind, size, digest, code, pid, secs in jobs:
    code = int(code)
    seen = arrived.get(digest, 0)
    count[kind] += 1
    if seen > 1:
        faults.append("duplicated: job %s (%s, %s bytes) arrived %d times" % (job, kind, size, seen))
    if pid in hung:
        faults.append("hung: job %s (pid %s) did not end within %d s" % (job, pid, 4 * timeout + 60))
        count["hung"] += 1
    elif pid in killed and code == 137:
        count["killed (arrived)" if seen else "killed (did not arrive)"] += 1
    elif code == 0:
        if seen:
            count["printed"] += 1
        else:
            count["lost"] += 1
            faults.append("lost: job %s (%s, %s bytes) ended with 0 but never arrived" % (job, kind, size))
    elif code in documented:
        count["failed, reported (arrived)" if seen else "failed, reported"] += 1
        err = open(os.path.join(work, "apps", job + ".err"), errors="replace").read().strip()
        # The message without the file's name and the numbers that differ from job to job.
        text = err.split("\n")[-1] if err else "(no message)"
        text = re.sub(r"^.*? \(printer [^)]*\): ", "", text)
        messages["exit %d: %s" % (code, re.sub(r"[0-9]+", "N", text)[:140])] += 1
    else:
        count["crashed"] += 1
        faults.append("crashed: job %s (pid %s) ended with %d" % (job, pid, code))
strays = [l.split() for l in lines("captures.log") if l.strip() and l.split()[0] not in job_digests]
for digest, size, name, _ in strays:
    faults.append("stray: %s bytes arrived that are no job whole (capture %s)" % (size, name))
for l in lines("stops.log"):
    if l.startswith("slow "):
        faults.append("slow stop: " + l[5:])

print("\n== Jobs")
print("%d jobs (%d raw, %d pdf) by %d applications" % (len(jobs), count["raw"], count["pdf"], apps))
for key in ("printed", "failed, reported", "failed, reported (arrived)", "killed (did not arrive)",
            "killed (arrived)", "lost", "crashed", "hung"):
    print("  %-28s %d" % (key, count[key]))
print("  %-28s %d" % ("stray captures", len(strays)))
unfinished = [l for l in lines("cups-unfinished") if l.strip()]
if unfinished:
    print("  CUPS still holds %d jobs whose document never came (they count as not arrived)" % len(unfinished))
if messages:
    print("Failures reported to the applications:")
    for text, n in messages.most_common(12):
        print("  %5d  %s" % (n, text))
kills = collections.Counter(l.split()[0] for l in lines("kills.log") if l.strip())
stops = [int(l.split()[1]) for l in lines("stops.log") if l.startswith("TERM ")]
print("Kills: %d applications, %d gateway connectors, %d Agents (%d by SIGTERM%s)" % (
    kills["app"], kills["gwc"], kills["agent"], len(stops),
    ", each ended within %.1f s" % (max(stops) / 1000) if stops else ""))

rows = [l.split("\t") for l in lines("samples.tsv") if l.strip()]
head, rows = rows[0], rows[1:]
col = {name: i for i, name in enumerate(head)}
def values(name, phases=None):
    return [int(r[col[name]]) for r in rows if r[col[name]] != "-" and (phases is None or r[1] in phases)]
N = apps
bounds = {  # figure: (max bound from start, end bound from start)
    "threads": (lambda s: s + 4 * N + 32, lambda s: s + 4),
    "fds": (lambda s: s + 8 * N + 64, lambda s: s + 8),
    "rss_kib": (lambda s: s + 32 * 1024 * N, lambda s: s + 128 * 1024),
    # A live application has about 25: its RPC server and the two RPC channels between it and
    # the gateway connector.
    "shm_files": (lambda s: s + 32 * N + 32, lambda s: s + 16),
    "job_docs": (lambda s: 2 * N + 4, lambda s: 0),
}
print("\n== Resources (start: idle after one job; end: idle after the run)")
print("  %-26s %9s %9s %9s   %s" % ("figure", "start", "max", "end", "bounds (max, end)"))
for name in ("agent_threads", "agent_fds", "agent_rss_kib", "gwc_threads", "gwc_fds",
             "gwc_rss_kib", "shm_files", "shm_kib", "job_docs"):
    start, every, end = values(name, {"start"}), values(name), values(name, {"end"})
    if not every:
        print("  %-26s never sampled" % name)
        continue
    s = start[-1] if start else None
    e = end[-1] if end else None
    kind = name.split("_", 1)[1] if name.startswith(("agent_", "gwc_")) else name
    if kind not in bounds or s is None:
        print("  %-26s %9s %9d %9s" % (name, "-" if s is None else s, max(every), "-" if e is None else e))
        continue
    top, settle = bounds[kind][0](s), bounds[kind][1](s)
    verdict = []
    if max(every) > top:
        verdict.append("max above %d" % top)
    if e is not None and e > settle:
        verdict.append("end above %d" % settle)
    print("  %-26s %9d %9d %9s   %d, %d%s" % (name, s, max(every), "-" if e is None else e, top,
                                             settle, "  UNBOUNDED: " + ", ".join(verdict) if verdict else ""))
    for v in verdict:
        faults.append("unbounded: %s %s (start %d)" % (name, v, s))
left = [n for n in lines("shm-end") if n]
if left:
    kinds = collections.Counter(re.sub(r"[0-9]{3,}", "N", re.sub(r"\{[0-9A-F-]+\}", "{GUID}", n)) for n in left)
    print("  shared-memory files left at the end, by name:")
    for kind, n in kinds.most_common(10):
        print("  %5d  %s" % (n, kind))
gwcs = values("gwcs")
if gwcs:
    print("  gateway connectors at once: at most %d" % max(gwcs))

# Backtraces taken of a hung application or an Agent slow to stop: the frames of this system's
# code, three per thread, with the number of threads that show them.
import glob
for path in sorted(glob.glob(os.path.join(work, "logs", "*.bt"))):
    stacks, frames = collections.Counter(), []
    for line in open(path, errors="replace").read().split("\n") + ["Thread"]:
        if line.startswith("Thread"):
            if frames:
                stacks[" < ".join(frames[:3])] += 1
            frames = []
        m = re.match(r"#\d+\s+(?:0x[0-9a-f]+ in )?((?:ostrel|pylox|gateway|solvanta|tolvik|platform)::[\w:~<>]+)", line)
        if m:
            frames.append(m.group(1))
    print("\nBacktrace %s:" % os.path.basename(path))
    for stack, n in stacks.most_common(8):
        print("  %4d x %s" % (n, stack))

print()
if faults:
    print("SOAK FAILED: %d faults" % len(faults))
    for f in faults[:40]:
        print("  " + f)
    if len(faults) > 40:
        print("  ... and %d more" % (len(faults) - 40))
    sys.exit(1)
print("SOAK PASSED")
PY

# --- the private CUPS, the Agent and the session ---------------------------------------------------

step "Soak: $apps applications for $seconds s, jobs up to $max_mib MiB, seed $seed"
echo "Programs from $bin; work folder $work"
scripts/cups-test-server.sh start "$work/cups" 2> >(grep -v "drivers are deprecated" >&2)
# shellcheck disable=SC1091
. "$work/cups/env"

# The Agent as installed: the program, the channel library and the print plug-in in a folder of
# their own, and nothing else there for it to load.
for file in Solvanta.Channels.Agent libSolvanta.Channels.so Solvanta.Channels.Print.so \
  Solvanta.Channels.Print.XpsRender; do
  cp "$bin/$file" "$work/agent/"
done
agent_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
printf '[WS]\nPort=%s\n' "$agent_port" >"$work/config/Solvanta/LocalServer.ini"
agent_starts=0

start_agent() {
  agent_starts=$((agent_starts + 1))
  local log=$work/logs/agent.$agent_starts.out
  XDG_CONFIG_HOME=$work/config QT_QPA_PLATFORM=offscreen CUPS_SERVER=$CUPS_MAIN TMPDIR=$work/tmp \
    "$work/agent/Solvanta.Channels.Agent" >"$log" 2>&1 </dev/null &
  agent_pid=$!
  # Not a job of this shell: its end is no "Killed" notice between the results.
  disown "$agent_pid"
  echo "$agent_pid" >"$work/agent.pid"
  local port=""
  for _ in $(seq 200); do
    port=$(grep -Eo 'Server started at [0-9]+' "$log" 2>/dev/null | grep -Eo '[0-9]+$' || true)
    [ -n "$port" ] && break
    kill -0 "$agent_pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ -z "$port" ]; then
    echo "soak.sh: the Agent (start $agent_starts) did not start; its output:" >&2
    cat "$log" >&2
    exit 1
  fi
  # The session keeps its address: an Agent started again must listen where the first one did.
  if [ "$port" != "$agent_port" ]; then
    echo "soak.sh: the Agent (start $agent_starts) listens on $port instead of $agent_port" >&2
    exit 1
  fi
}

# Ends the Agent as a user or a crash would: SIGTERM (bounded: 20 s) or SIGKILL.
stop_agent() {
  local signal=$1 started waited
  started=$(date +%s%N)
  kill -"$signal" "$agent_pid" 2>/dev/null || true
  for _ in $(seq 200); do kill -0 "$agent_pid" 2>/dev/null || break; sleep 0.1; done
  waited=$((($(date +%s%N) - started) / 1000000))
  if kill -0 "$agent_pid" 2>/dev/null; then
    echo "slow the Agent (pid $agent_pid) did not end within 20 s of SIGTERM" >>"$work/stops.log"
    gdb -p "$agent_pid" -batch -ex "thread apply all bt" >"$work/logs/agent-slow-stop.$agent_pid.bt" 2>&1 || true
    kill -9 "$agent_pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$agent_pid" 2>/dev/null || break; sleep 0.1; done
  fi
  echo "$signal $waited ms" >>"$work/stops.log"
}

# What the shared-memory folder held before this run started anything.
ls -A "$nsdir" >"$work/shm-before" 2>/dev/null || true
step "Starting the Agent"
start_agent
secret=$(tr -d '\n' <"$work/config/Solvanta/Agent.secret")
cp "$bin/libSolvanta.Channels.so" "$bin/Solvanta.Channels.GwConnector" "$bin/solvanta-print" \
  "$work/session/"
(
  umask 077
  printf '[Gateway]\nsessionid=%s\nurl=ws://127.0.0.1:%s/?agentsecret=%s\n' "$session" \
    "$agent_port" "$secret" >"$work/session/Solvanta.Channels.ini"
)
echo "Agent on 127.0.0.1:$agent_port; session $session"

echo warmup >"$work/phase"
python3 "$work/monitor.py" "$work" "$session" "$nsdir" "$client" "$gwc" "$CAPTURE_DIR" \
  >"$work/logs/monitor.out" 2>&1 &
monitor_pid=$!

# One job before the load: the gateway connector runs, and then everything is idle: "start".
head -c 65536 /dev/urandom >"$work/docs/warmup"
if ! "$client" --printer RawCapture --type raw --timeout "$timeout" "$work/docs/warmup" \
  >"$work/logs/warmup.out" 2>&1; then
  echo "soak.sh: the warm-up job failed; the road does not work:" >&2
  cat "$work/logs/warmup.out" >&2
  exit 1
fi
echo "warmup raw 65536 $(md5sum <"$work/docs/warmup" | cut -d' ' -f1) 0 0 0" >>"$work/ledger"
sleep 3
echo start >"$work/phase"
sleep 2

# --- the applications ------------------------------------------------------------------------------

max_bytes=$((max_mib * 1024 * 1024))
deadline=$(($(now) + seconds))

app_loop() {
  local app=$1 n=0 job doc size type digest bytes pid code started
  RANDOM=$(((seed * 31 + app * 7919) % 32768))
  while [ "$(now)" -lt "$deadline" ]; do
    n=$((n + 1))
    job=a$app.$n
    doc=$work/docs/$job
    size=$((((RANDOM << 15) | RANDOM) % max_bytes + 1))
    if ((RANDOM % 2)); then
      type=pdf
      python3 "$work/make_pdf.py" "$doc" "$size" "$job"
    else
      type=raw
      head -c "$size" /dev/urandom >"$doc"
    fi
    digest=$(md5sum <"$doc" | cut -d' ' -f1)
    bytes=$(stat -c %s "$doc")
    started=$(date +%s%N)
    "$client" --printer RawCapture --type "$type" --timeout "$timeout" "$doc" \
      >"$work/apps/$job.out" 2>"$work/apps/$job.err" &
    pid=$!
    echo "$pid" >>"$work/pids.log"
    echo "$pid" >"$work/apps/$app.pid"
    code=0
    wait "$pid" || code=$?
    rm -f "$work/apps/$app.pid" "$doc"
    echo "$job $type $bytes $digest $code $pid $((($(date +%s%N) - started) / 1000000))" \
      >>"$work/ledger"
    [ "$code" = 0 ] && rm -f "$work/apps/$job.out" "$work/apps/$job.err"
  done
}

step "Printing: $apps applications until $(date -d "@$deadline" +%T)"
echo load >"$work/phase"
for app in $(seq "$apps"); do
  # The loop's own messages (a killed job's "Killed") go to a log, not between the results.
  app_loop "$app" 2>>"$work/logs/workers.err" &
  worker_pids+=($!)
done

# --- the killer ------------------------------------------------------------------------------------

quiet_from=$((deadline - seconds / 3))
round=()
next_event() {
  if [ ${#round[@]} -eq 0 ]; then
    round=(app app app gwc agent)
    # Fisher-Yates with the seeded generator.
    for ((i = ${#round[@]} - 1; i > 0; i--)); do
      local j=$((RANDOM % (i + 1))) t=${round[i]}
      round[i]=${round[j]}
      round[j]=$t
    done
  fi
  event=${round[0]}
  round=("${round[@]:1}")
}

kill_app() {
  local files=("$work"/apps/*.pid) file pid
  [ -e "${files[0]}" ] || return 0
  file=${files[RANDOM % ${#files[@]}]}
  pid=$(cat "$file" 2>/dev/null) || return 0
  # Only while it is still this run's application (the number may have been given again).
  if [ -n "$pid" ] && tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline" | grep -q "^$client "; then
    kill -9 "$pid" 2>/dev/null && echo "app $(now) $pid" >>"$work/kills.log"
  fi
  return 0
}

while [ "$(now)" -lt "$deadline" ]; do
  sleep $((2 + RANDOM % 5))
  [ "$(now)" -lt "$deadline" ] || break
  next_event
  if [ "$(now)" -ge "$quiet_from" ]; then event=app; fi
  case $event in
  app) kill_app ;;
  gwc)
    for pid in $(pids_of "$gwc"); do
      kill -9 "$pid" 2>/dev/null && echo "gwc $(now) $pid" >>"$work/kills.log"
    done
    ;;
  agent)
    signal=KILL
    ((RANDOM % 2)) && signal=TERM
    echo "agent $(now) $agent_pid $signal" >>"$work/kills.log"
    stop_agent "$signal"
    sleep $((1 + RANDOM % 3))
    start_agent
    ;;
  esac
done

# --- the end of the run ----------------------------------------------------------------------------

step "Waiting for the applications to end their last jobs"
echo drain >"$work/phase"
limit=$(($(now) + 4 * timeout + 60))
for pid in "${worker_pids[@]}"; do
  while kill -0 "$pid" 2>/dev/null && [ "$(now)" -lt "$limit" ]; do sleep 0.5; done
done
for pid in $(pids_of "$client"); do
  echo "hung $pid" >>"$work/hung.log"
  gdb -p "$pid" -batch -ex "thread apply all bt" >"$work/logs/hung.$pid.bt" 2>&1 || true
  kill -9 "$pid" 2>/dev/null || true
done
for pid in "${worker_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
worker_pids=()

step "Waiting for CUPS to hand on every job"
# Handed on: the queue idle for 2 s and no capture being written. A whole job never waits in an
# idle queue; what CUPS still holds then are jobs whose document never came (begun by an Agent
# that was killed), which it drops by itself after its time-out for multi-part jobs.
idle=0
for _ in $(seq 360); do
  if lpstat -h "$CUPS_MAIN" -p RawCapture 2>/dev/null | grep -q "is idle" &&
    [ -z "$(find "$CAPTURE_DIR" -name '*.tmp' 2>/dev/null)" ]; then
    idle=$((idle + 1))
    [ "$idle" -ge 4 ] && break
  else
    idle=0
  fi
  sleep 0.5
done
lpstat -h "$CUPS_MAIN" -o RawCapture >"$work/cups-unfinished" 2>/dev/null || true
sleep 20
echo end >"$work/phase"
sleep 3
touch "$work/stop"
wait "$monitor_pid" || true
monitor_pid=""

python3 "$work/report.py" "$work" "$apps" "$timeout"
