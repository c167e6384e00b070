#!/usr/bin/env bash
# How long 'velorin-update list' takes to list a whole pedalboard: for each
# count of pedals, each pedal on its own ports, a simulated pedalboard on a
# JACK server started here (dummy driver, 48 kHz), and the time from the
# command's start until it has printed the list; whether the list was whole.
# Run it under the JACK lock:
#
#   flock /tmp/velorin-jack.lock bench/scanner/pedalboard_list.sh [options]
#     --build DIR      build folder with velorin-update and velorin-pedal-sim
#                      (default build-bench)
#     --period FRAMES  frames per period (default 256)
#     --counts LIST    pedal counts, comma-separated (default 1,3,6,9,16)
#     --runs N         runs per count; the median is printed (default 3)
#
# One line per count on standard output:
#   pedalboard pedals=9 period=256 listed=9 status=0 seconds=1.84
# seconds: median wall time of the runs; listed and status: of the last run.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$root/build-bench"
period=256
counts=1,3,6,9,16
runs=3
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build="$(cd "$2" && pwd)"; shift 2 ;;
    --period) period="$2"; shift 2 ;;
    --counts) counts="$2"; shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 64 ;;
  esac
done
# shellcheck source=scripts/jack-server.sh
. "$root/scripts/jack-server.sh"

work="$(mktemp -d)"
sim_pid=""
cleanup() {
  [ -n "$sim_pid" ] && stop_quietly "$sim_pid"
  [ -n "${jack_pid:-}" ] && stop_quietly "$jack_pid"
  rm -rf "$work"
}
trap cleanup EXIT
export HOME="$work/home" XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache"
mkdir -p "$HOME"

IFS=, read -r -a count_list <<<"$counts"
for n in "${count_list[@]}"; do
  # A server of its own for each count, so that one count's clients (and
  # their ends) never weigh on the next.
  start_jack_server "velorin-pedalboard-$$-$n" "$work/jackd-$n.log" "$period" -S -t 2000
  args=()
  for i in $(seq 1 "$n"); do
    # Two types in turn; the simulator numbers repeated port names itself.
    if [ $((i % 2)) = 0 ]; then type=Kesmet; else type=Yelto; fi
    args+=(--pedal "type=$type esn=$(printf '1010101010%04d' "$i")")
  done
  "$build/tools/pedal-sim/velorin-pedal-sim" "${args[@]}" >"$work/sim.out" 2>"$work/sim.err" &
  sim_pid=$!
  for _ in $(seq 1 300); do
    [ "$(wc -l <"$work/sim.out")" -ge "$n" ] && break
    sleep 0.1
  done
  times=()
  for _ in $(seq 1 "$runs"); do
    start=$(date +%s.%N)
    set +e
    "$build/cli/velorin-update" list --json --timeout 120 >"$work/list.json" 2>/dev/null
    status=$?
    set -e
    end=$(date +%s.%N)
    times+=("$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }')")
  done
  listed=$(grep -c '"esn"' "$work/list.json" || true)
  median=$(printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
  printf 'pedalboard pedals=%s period=%s listed=%s status=%s seconds=%.2f\n' "$n" "$period" "$listed" "$status" "$median"
  stop_quietly "$sim_pid"
  sim_pid=""
  stop_quietly "$jack_pid"
  jack_pid=""
done
