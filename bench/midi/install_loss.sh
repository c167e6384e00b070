#!/usr/bin/env bash
# A whole 'velorin-update install' of a long firmware file into a simulated
# Fennick (a family-0x17 pedal: a firmware message without acknowledgement
# within 200 ms restarts the file) on a JACK server started here, and how
# often the file restarted. Run it under the JACK lock:
#
#   flock /tmp/velorin-jack.lock bench/midi/install_loss.sh [options]
#     --build DIR        build folder with velorin-update, velorin-pedal-sim,
#                        velorin-fwtool (default build-bench)
#     --mode async|sync  the server's mode (default async, jackd's default)
#     --period FRAMES    frames per period at 48 kHz (default 256)
#     --timeout MS       jackd -t (default: jackd's own)
#     --blocks N         firmware messages in the file (default 2000)
#     --size BYTES       bytes per firmware message (default 256)
#     --runs N           installs, one after another (default 1)
#     --type T           the simulated pedal's type (default Fennick, 1701)
#
# One line per install on standard output:
#   install type=Fennick mode=async period=256 blocks=2000 status=0 runs=1 restarts=0 messages=2000 seconds=31
# runs: times the file was started (1 when nothing was lost); messages:
# firmware messages the pedal received in all.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$root/build-bench"
mode=async
period=256
blocks=2000
size=256
runs=1
type=Fennick
timeout_flag=()
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build="$(cd "$2" && pwd)"; shift 2 ;;
    --mode) mode="$2"; shift 2 ;;
    --period) period="$2"; shift 2 ;;
    --blocks) blocks="$2"; shift 2 ;;
    --size) size="$2"; shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    --type) type="$2"; shift 2 ;;
    --timeout) timeout_flag=(-t "$2"); shift 2 ;;
    *) echo "install_loss: unknown argument $1" >&2; exit 64 ;;
  esac
done
case "$mode" in
  async) sync_flag=() ;;
  sync) sync_flag=(-S) ;;
  *) echo "install_loss: --mode async|sync" >&2; exit 64 ;;
esac

update="$build/cli/velorin-update"
sim="$build/tools/pedal-sim/velorin-pedal-sim"
fwtool="$build/tools/pedal-sim/velorin-fwtool"
for program in "$update" "$sim" "$fwtool"; do
  [ -x "$program" ] || { echo "install_loss: $program is not built" >&2; exit 1; }
done

# One name for every run: a server that dies without unregistering leaves its
# entry in JACK's registry of servers (eight places), which only a server of
# the same name takes back.
server="velorin-install-loss-$(id -u)"
# shellcheck source=scripts/jack-server.sh
. "$root/scripts/jack-server.sh"
work="$(mktemp -d)"
jack_pid=""
sim_pid=""
cleanup() {
  stop_quietly "$sim_pid"
  stop_quietly "$jack_pid"
  rm -rf "$work"
}
trap cleanup EXIT

start_jack_server "$server" "$work/jackd.log" "$period" "${sync_flag[@]}" "${timeout_flag[@]}"

"$fwtool" --type "$type" --version 1.30 --blocks "$blocks" --message-size "$size" --out "$work" >/dev/null
file="$(ls "$work"/*.syx | head -1)"

for run in $(seq 1 "$runs"); do
  "$sim" --pedal "type=$type version=1.25 esn=10111213141516" --log "$work/events.jsonl" \
    </dev/null >"$work/sim.out" 2>"$work/sim.err" &
  sim_pid=$!
  for _ in $(seq 1 100); do
    if grep -q '"event":"ready"' "$work/sim.out" 2>/dev/null; then break; fi
    kill -0 "$sim_pid" 2>/dev/null || { cat "$work/sim.err" >&2; exit 1; }
    sleep 0.1
  done
  start=$(date +%s)
  status=0
  "$update" install --wait 20 "$file" >"$work/install.out" 2>"$work/install.err" </dev/null || status=$?
  seconds=$(( $(date +%s) - start ))
  kill -TERM "$sim_pid" 2>/dev/null || true
  wait "$sim_pid" 2>/dev/null || true
  sim_pid=""
  # One erase of the user code region per start of the file.
  started=$(grep -c '"erased":true' "$work/events.jsonl" || true)
  messages=$(grep -o '"firmware_messages":[0-9]*' "$work/sim.out" | tail -1 | cut -d: -f2)
  restarts=$(( started > 0 ? started - 1 : 0 ))
  echo "install type=$type mode=$mode period=$period blocks=$blocks size=$size status=$status runs=$started restarts=$restarts messages=${messages:-?} seconds=$seconds"
  if [ "$status" != 0 ]; then sed 's/^/  /' "$work/install.err" | tail -5 >&2; fi
  rm -f "$work/events.jsonl"
done
late=$(grep -c -E 'was not finished|finished after current callback' "$work/jackd.log" || true)
echo "server: jackd -r ${sync_flag[*]} ${timeout_flag[*]} -d dummy -r 48000 -p $period; late-client reports $late; load $(cut -d' ' -f1-3 /proc/loadavg)"
