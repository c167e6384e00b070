#!/usr/bin/env bash
# Where the seconds of 'velorin-update update --all' go: the demo's three
# updates (a Kesmet switched to its boot code for two files, a Brenno that
# takes a DFU stage first, a Dorvik left in its boot code) on a JACK server
# and a USB bus (umockdev) of the benchmark's own, timed phase by phase from
# the arrival of the trace's "Phase: " lines, beside each pedal's floor: the
# waits the protocol fixes on its path plus the programming floor (its
# messages times the bare round trip that bench_programming measures).
# Run it under the JACK lock:
#
#   flock /tmp/velorin-jack.lock bench/updater/update_phases.sh [options]
#     --build DIR      build folder with velorin-update, velorin-pedal-sim,
#                      velorin-fwtool, velorin-repo (default build-bench)
#     --period FRAMES  JACK frames per period, as the demo's 256 by default
#     --rtt MS         the bare request/acknowledge round trip in ms; by
#                      default bench_programming of the build measures it
#                      at the same period
#     --runs N         runs; the median of each figure is printed (default 1)
#     --log FILE       also keep the timed trace of the last run
#
# A table per pedal on standard error, and one line per figure on standard
# output:
#   BENCH name=update_phases.Kesmet.total value=9.1 unit=s floor=8.3 ratio=1.10 program=2.1 ...
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$root/build-bench"
rtt=""
period=256
runs=1
keep_log=""
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build="$(cd "$2" && pwd)"; shift 2 ;;
    --rtt) rtt="$2"; shift 2 ;;
    --period) period="$2"; shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    --log) keep_log="$2"; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 64 ;;
  esac
done
# shellcheck source=scripts/jack-server.sh
. "$root/scripts/jack-server.sh"

work="$(mktemp -d)"
sim_pid=""
jack_pid=""
cleanup() {
  stop_quietly "$sim_pid"
  stop_quietly "$jack_pid"
  rm -rf "$work"
}
trap cleanup EXIT
export HOME="$work/home" XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache"
mkdir -p "$HOME" "$work/data/Velorin/Updater/V2/keys"

if [ -z "$rtt" ]; then
  # messages/s of the bare loop; its inverse is the round trip.
  floor_rate="$("$build/bench/updater/bench_programming" 300 1 "$period" 2>/dev/null |
    sed -n 's/^BENCH name=programming.throughput .* floor=\([0-9.e+]*\).*/\1/p')"
  if [ -z "$floor_rate" ]; then
    echo "bench_programming gave no floor; pass --rtt MS" >&2
    exit 1
  fi
  rtt="$(python3 -c "print(1000.0 / $floor_rate)")"
fi
echo "bare round trip: $rtt ms" >&2

# The demo's firmware: 200 + 60 blocks per pedal, a 64-block loader image.
"$build/tools/repo-publisher/velorin-repo" keygen --key "$work/maker.key" --public "$work/maker.pub" >/dev/null
cp "$work/maker.pub" "$work/data/Velorin/Updater/V2/keys/maker.pub"
mkdir -p "$work/fw" "$work/repo"
fwtool() { "$build/tools/pedal-sim/velorin-fwtool" "$@" --out "$work/fw" >/dev/null; }
fwtool --type Kesmet --version 1.30 --blocks 200
fwtool --type Kesmet --version 1.30 --blocks 60 --dsp
fwtool --type Brenno --version 1.30 --blocks 200
fwtool --type Brenno --version 1.30 --blocks 60 --dsp
fwtool --type Brenno --version 1.25 --dfu --blocks 64
fwtool --type Dorvik --version 3.10 --blocks 200
fwtool --type Dorvik --version 3.10 --blocks 60 --dsp
repo_url="file://$work/repo"
"$build/tools/repo-publisher/velorin-repo" publish --repo "$work/repo" --url "$repo_url" --key "$work/maker.key" \
  "$work"/fw/* >/dev/null

for run in $(seq 1 "$runs"); do
  start_jack_server "velorin-phases-$$-$run" "$work/jackd-$run.log" "$period" -S -t 2000
  "$build/tools/pedal-sim/velorin-pedal-sim" --usb \
    --pedal "type=Kesmet version=1.25 dsp=1.25 esn=10111213141516" \
    --pedal "type=Brenno version=1.00 dsp=1.00 boot=1.10 esn=20212223242526" \
    --pedal "type=Dorvik version=3.00 valid=0 esn=50515253545556" \
    </dev/null >"$work/sim.out" 2>"$work/sim.err" &
  sim_pid=$!
  for _ in $(seq 1 100); do
    if grep -q '"event":"usb"' "$work/sim.out" 2>/dev/null; then break; fi
    sleep 0.1
  done
  umockdev_dir="$(sed -n 's/.*"event":"usb","umockdev_dir":"\([^"]*\)".*/\1/p' "$work/sim.out")"
  if [ -z "$umockdev_dir" ]; then
    echo "the pedal simulator did not start:" >&2
    cat "$work/sim.err" >&2
    exit 1
  fi
  # Each line of the trace with the seconds since the command started.
  LD_PRELOAD=libumockdev-preload.so.0 UMOCKDEV_DIR="$umockdev_dir" python3 -u - \
    "$work/result-$run.json" "$build/cli/velorin-update" update --all --yes --json --repository "$repo_url" \
    --timeout 20 --verbose >"$work/trace-$run.log" <<'EOF'
import subprocess, sys, time
start = time.monotonic()
p = subprocess.Popen(sys.argv[2:], stdout=open(sys.argv[1], "w"), stderr=subprocess.PIPE, text=True,
                     errors="replace")
for line in p.stderr:
    print("%.3f %s" % (time.monotonic() - start, line.rstrip("\n")))
print("%.3f Phase: exit %d" % (time.monotonic() - start, p.wait()))
EOF
  stop_quietly "$sim_pid"
  sim_pid=""
  stop_quietly "$jack_pid"
  jack_pid=""
done
if [ -n "$keep_log" ]; then cp "$work/trace-$runs.log" "$keep_log"; fi

python3 - "$rtt" "$work"/trace-*.log <<'EOF'
import re, statistics, sys
rtt = float(sys.argv[1]) / 1000.0
names = {"10111213141516": "Kesmet", "20212223242526": "Brenno", "50515253545556": "Dorvik"}
# The phases as the report names them, in their order.
columns = ["repository", "select", "dfu-check", "dfu", "dfu-return", "find", "switch", "refind-boot",
           "program", "restart", "refind-user", "result", "read-back"]

# Waits the protocol and the pedals fix (seconds), path by path:
#   a loader switch: 200 ms before the connection check, 500 ms before the
#     selection (not on the way back to user code), 500 ms before the reset,
#     1000 ms after it;
#   the pedal's restart after "reset" (1B 09 58: 1240 ms) beyond that 1000 ms;
#   being found again: two scanner cycles (a pedal is listed from its second
#     serial-number reply; 300 ms between cycles), then one look (150 ms scan,
#     300 ms); the scanner's reply windows within a cycle (they end a quiet
#     gap after the reply) are not counted, so a re-find cannot reach it;
#   programming: every message's round trip and 50 ms after each file (the
#     boot code's table has no closing reset);
#   the result held on the screen: 200 ms, then 3000 ms, and the scan that
#     selects the pedal again (150 ms);
#   the DFU stage: one look for the pedal, the switch to the loader, 1000 ms
#     for the loader to start, and the download itself as measured (the
#     emulated bus bounds it).
SWITCH = 0.2 + 0.5 + 0.5 + 1.0
TO_USER = 0.2 + 0.5 + 1.0
RESTART_LEFT = 1.24 - 1.0
FOUND = 0.3 + 0.45
LOOK = 0.45
RESULT = 0.2 + 3.0 + 0.15
def program_floor(messages, files):
    return messages * rtt + files * 0.05

def parse(path):
    pedals = {}
    current = None
    last_t, last_phase = None, None
    boot_seen = False
    messages = {}
    def close(t):
        if current is None or last_phase is None:
            return
        pedals[current][last_phase] = pedals[current].get(last_phase, 0.0) + (t - last_t)
    for line in open(path):
        t, _, text = line.partition(" ")
        t = float(t)
        m = re.search(r"Phase: (\S+)(?: (\S+))?$", text)
        if m:
            phase, esn = m.group(1), m.group(2)
            close(t)
            if phase == "repository":
                current = esn
                pedals.setdefault(current, {})
            elif phase == "select":
                current = esn
                pedals.setdefault(current, {})
                boot_seen = False
            elif phase in ("end", "confirm", "exit", "search"):
                current = None if phase != "end" else current
                if phase == "end":
                    last_phase = None
                    current = None
                    continue
            if phase == "switch":
                boot_seen = True
            if phase == "refind":
                phase = "refind-boot" if last_phase == "switch" else "refind-user"
            if phase == "read-back-cli":
                phase = "read-back"
            last_t, last_phase = t, phase if current else None
            continue
        if current and text.startswith("MsgStatus: "):
            messages[current] = messages.get(current, 0) + 1
        # The download proper begins with the engine's first line.
        if current and last_phase == "dfu" and "Match vendor ID" in text and "dfu_start" not in pedals[current]:
            pedals[current]["dfu_start"] = t
        if current and last_phase == "dfu-return" and "dfu_start" in pedals[current] and "download" not in pedals[current]:
            pedals[current]["download"] = last_t - pedals[current]["dfu_start"]
    for esn in pedals:
        pedals[esn]["messages"] = messages.get(esn, 0)
        pedals[esn]["switched"] = "switch" in pedals[esn]
    return pedals

import json, os
runs = [parse(p) for p in sys.argv[2:]]
# The time the command's own table shows for each update (the update task).
for r, path in zip(runs, sys.argv[2:]):
    result = path.replace("trace-", "result-").replace(".log", ".json")
    if os.path.exists(result):
        for row in json.load(open(result)):
            if row["esn"] in r:
                r[row["esn"]]["shown"] = row["seconds"]
for esn, name in names.items():
    seen = [r[esn] for r in runs if esn in r]
    if not seen:
        print("%s: not updated" % name, file=sys.stderr)
        continue
    med = {c: statistics.median(r.get(c, 0.0) for r in seen) for c in columns}
    msgs = int(statistics.median(r["messages"] for r in seen))
    total = sum(med[c] for c in columns)
    floor = {c: 0.0 for c in columns}
    floor["find"] = LOOK
    if seen[0]["switched"]:
        floor["switch"] = SWITCH
        floor["refind-boot"] = RESTART_LEFT + FOUND
    floor["program"] = program_floor(msgs, 2)
    floor["restart"] = TO_USER
    floor["refind-user"] = RESTART_LEFT + FOUND
    floor["result"] = RESULT
    if med["dfu"] > 0:
        download = statistics.median(r.get("download", 0.0) for r in seen)
        floor["dfu"] = LOOK + SWITCH + 1.0 + download
        floor["dfu-return"] = RESTART_LEFT + FOUND
    floor_total = sum(floor[c] for c in columns)
    shown = statistics.median(r.get("shown", 0.0) for r in seen)
    print("%s (%d messages): %.2f s, floor %.2f s, ratio %.2f (the command's table: %.1f s)" %
          (name, msgs, total, floor_total, total / floor_total, shown), file=sys.stderr)
    for c in columns:
        if med[c] > 0 or floor[c] > 0:
            print("  %-12s %6.2f s   floor %6.2f s" % (c, med[c], floor[c]), file=sys.stderr)
    extra = " ".join("%s=%.3g" % (c.replace("-", "_"), med[c]) for c in columns if med[c] > 0)
    print("BENCH name=update_phases.%s.total value=%.3g unit=s floor=%.3g ratio=%.3g messages=%d shown=%.3g %s" %
          (name, total, floor_total, total / floor_total, msgs, shown, extra))
EOF
