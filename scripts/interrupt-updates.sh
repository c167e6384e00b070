#!/usr/bin/env bash
# Kills `velorin-update update` (SIGKILL, as a crash or a pulled plug would)
# at random moments of an update, then runs the same command again: the pedal
# must end in its user code with valid firmware of the latest version every
# time. Each round starts a fresh simulated pedal at the old version.
#
#   scripts/interrupt-updates.sh [--build DIR] [--rounds N] [--seed S]
#                                [--jackd-mode "OPTIONS"] [WAY...]
#
# Ways: user17 (user code, family 0x17), boot13 (boot code, family 0x13),
# family12 (boot control, family 0x12), dfu1304 (the DFU stage of pedal 1304
# over the emulated USB bus, then its SysEx firmware). Default: all four.
# Prints one line per round and a count per way; exits non-zero when any
# round did not end with the latest firmware.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-asan"
rounds=20
seed=$$
jackd_mode="-t 2000"
ways=()
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build="$(cd "$2" && pwd)"; shift 2 ;;
    --rounds) rounds="$2"; shift 2 ;;
    --seed) seed="$2"; shift 2 ;;
    --jackd-mode) jackd_mode="$2"; shift 2 ;;
    -h|--help) sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    user17|boot13|family12|dfu1304) ways+=("$1"); shift ;;
    *) echo "interrupt-updates: unknown argument $1" >&2; exit 64 ;;
  esac
done
[ ${#ways[@]} -gt 0 ] || ways=(user17 boot13 family12 dfu1304)

update="$build/cli/velorin-update"
sim="$build/tools/pedal-sim/velorin-pedal-sim"
fwtool="$build/tools/pedal-sim/velorin-fwtool"
repo="$build/tools/repo-publisher/velorin-repo"
for program in "$update" "$sim" "$fwtool" "$repo"; do
  [ -x "$program" ] || { echo "interrupt-updates: $program is missing; build it first" >&2; exit 2; }
done
RANDOM=$seed

# shellcheck source=scripts/jack-server.sh
. "$root/scripts/jack-server.sh"
server="velorin-interrupt-$$"
# umockdev's preload library comes before the ASan runtime for dfu1304.
export ASAN_OPTIONS="detect_leaks=0:verify_asan_link_order=0:${ASAN_OPTIONS:-}"
work="$(mktemp -d /tmp/velorin-interrupt-XXXXXX)"
export XDG_DATA_HOME="$work/data"
jack_pid=""
sim_pid=""
stop_sim() {
  if [ -n "$sim_pid" ]; then
    exec 3>&-
    kill "$sim_pid" 2>/dev/null || true
    # A simulator stuck in a call to a JACK server that hangs does not end.
    for _ in $(seq 1 50); do kill -0 "$sim_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
    sim_pid=""
  fi
}
cleanup() {
  stop_sim
  stop_quietly "$jack_pid"
  rm -rf "$work"
}
trap cleanup EXIT

# jackd's mode options: asynchronous (JACK's default) unless --jackd-mode
# says otherwise. A synchronous server (-S) stalls after a client is killed
# in the middle of its cycle: for a while (up to half a minute) it takes no
# new client ("JACK server not running?"), so neither the next run nor the
# next simulator could start in that time.
# shellcheck disable=SC2086
start_jack_server "$server" "$work/jackd.log" 256 $jackd_mode

# The simulator with one pedal; its standard input stays open on fd 3 so that
# "summary" can be asked for. Waits for its ports (and its USB bus).
start_sim() {
  local pedal="$1" usb="$2"
  rm -f "$work/sim.in" "$work/sim.out" "$work/sim.log"
  mkfifo "$work/sim.in"
  local extra=()
  [ "$usb" = 1 ] && extra=(--usb)
  "$sim" "${extra[@]}" --pedal "$pedal" --log "$work/sim.log" <"$work/sim.in" >"$work/sim.out" 2>"$work/sim.err" &
  sim_pid=$!
  exec 3>"$work/sim.in"
  for _ in $(seq 1 300); do
    if grep -q '"event":"ready"' "$work/sim.out" 2>/dev/null &&
       { [ "$usb" = 0 ] || grep -q '"event":"usb"' "$work/sim.out"; }; then
      return 0
    fi
    kill -0 "$sim_pid" 2>/dev/null || { echo "the simulator did not start:" >&2; cat "$work/sim.err" >&2; exit 1; }
    sleep 0.1
  done
  echo "the simulator's ports did not appear" >&2
  exit 1
}

# The pedal's summary line, as the simulator reports it now.
pedal_summary() {
  local before
  before=$(grep -c '"event":"summary"' "$work/sim.out" || true)
  echo summary >&3
  for _ in $(seq 1 100); do
    if [ "$(grep -c '"event":"summary"' "$work/sim.out" || true)" -gt "$before" ]; then
      grep '"event":"summary"' "$work/sim.out" | tail -n 1
      return 0
    fi
    sleep 0.05
  done
  echo '{}'
}

# The simulator's clock (t_ms) at the first message of the update itself
# (not a scanner's query), and at the pedal's last change of state.
scan_queries='"data":"(F0 7E 7F 06 01 F7|F0 00 2B 5E [0-9A-F]{2} [0-9A-F]{2} (21|42 08|2E) F7)"'
t_ms() { sed -n 's/.*"t_ms":\([0-9]*\).*/\1/p'; }
update_start_ms() { { grep '"event":"in"' "$work/sim.log" 2>/dev/null | grep -v -E "$scan_queries" | head -n 1 | t_ms; } || true; }
last_state_ms() { { grep '"event":"state"' "$work/sim.log" 2>/dev/null | tail -n 1 | t_ms; } || true; }

field() { sed -n "s/.*\"$2\":\\(\"[^\"]*\"\\|[a-z0-9]*\\).*/\\1/p" <<<"$1" | tr -d '"'; }

# Sets cmd to `velorin-update update` for every pedal present, under the
# umockdev preload library when the loader is on the emulated bus (env execs
# the program, so a background command's PID is velorin-update's own).
update_command() {
  cmd=()
  if [ "$1" = 1 ]; then
    local dir
    dir=$(sed -n 's/.*"umockdev_dir":"\([^"]*\)".*/\1/p' "$work/sim.out" | head -n 1)
    cmd=(env LD_PRELOAD=libumockdev-preload.so.0 UMOCKDEV_DIR="$dir")
  fi
  cmd+=("$update" update --yes --all --repository "file://$work/repo" --timeout 30)
}

# A run that hangs counts as a failure, not as a hung script.
run_update() {
  update_command "$1"
  timeout -k 5 300 "${cmd[@]}"
}

# Firmware of the latest version for every way, in one repository.
mkdir -p "$work/fw" "$work/repo"
publish=()
# 60 blocks: the pedal is written long enough for kills to fall while it is.
for args in "--type HOXA --version 1.30 --blocks 60" "--type Kesmet --version 1.30 --blocks 60" \
            "--type Quenda --version 1.30 --blocks 60" "--type 1304 --version 1.30 --blocks 60" \
            "--type 1304 --version 1.25 --dfu"; do
  # shellcheck disable=SC2086
  publish+=("$("$fwtool" $args --out "$work/fw" | sed -n 's/.*"file":"\([^"]*\)".*/\1/p')")
done
# Signed as the maker's repository is, with a key the updater trusts from
# its keys folder.
"$repo" keygen --key "$work/signing.key" --public "$work/signing.pub" >/dev/null
mkdir -p "$XDG_DATA_HOME/Velorin/Updater/V2/keys"
cp "$work/signing.pub" "$XDG_DATA_HOME/Velorin/Updater/V2/keys/"
"$repo" publish --repo "$work/repo" --url "file://$work/repo" --key "$work/signing.key" "${publish[@]}" >/dev/null

declare -A pedal_of=(
  [user17]="type=HOXA version=1.20 esn=17171717171717"
  [boot13]="type=Kesmet version=1.25 esn=13131313131313"
  [family12]="type=Quenda bank=1 version=1.20 esn=12121212121212"
  [dfu1304]="type=1304 version=1.20 boot=1.10 esn=13041304130413"
)
failed=0
summary_lines=()
for way in "${ways[@]}"; do
  usb=0
  [ "$way" = dfu1304 ] && usb=1
  # How long the pedal is being updated in an uninterrupted run, from the
  # first message of the update to the pedal's last restart: the kills fall
  # within it (and up to a second after it).
  start_sim "${pedal_of[$way]}" "$usb"
  run_update "$usb" >"$work/full.out" 2>"$work/full.err" || {
    echo "$way: the uninterrupted update failed:" >&2; cat "$work/full.err" >&2; exit 1; }
  first=$(update_start_ms); last=$(last_state_ms)
  [ -n "$first" ] && [ -n "$last" ] || { echo "$way: the update's messages are not in the simulator's log" >&2; exit 1; }
  span_ms=$(( last - first + 1000 ))
  stop_sim
  echo "$way: the pedal is updated for $((last - first)) ms of an uninterrupted update; killing at random moments from its first message to $span_ms ms after it"
  ok=0; mid=0; late=0
  for round in $(seq 1 "$rounds"); do
    start_sim "${pedal_of[$way]}" "$usb"
    at_ms=$(( (RANDOM * 32768 + RANDOM) % span_ms ))
    update_command "$usb"
    "${cmd[@]}" >"$work/killed.out" 2>"$work/killed.err" &
    victim=$!
    # The clock starts at the update's first message.
    for _ in $(seq 1 3000); do
      [ -n "$(update_start_ms)" ] && break
      kill -0 "$victim" 2>/dev/null || break
      sleep 0.02
    done
    sleep "$(printf '%d.%03d' $((at_ms / 1000)) $((at_ms % 1000)))"
    if kill -KILL "$victim" 2>/dev/null; then
      mid=$((mid + 1)); when="killed $at_ms ms into the update"
    else
      late=$((late + 1)); when="ended before $at_ms ms"
    fi
    wait "$victim" 2>/dev/null || true
    # A user runs the update again once the pedal is back: killed just after
    # it told the pedal to restart, the updater leaves it restarting for a
    # second or two, and a run started in that time rightly finds no pedal.
    # (A pedal waiting in its DFU loader is off MIDI until it is updated.)
    for _ in $(seq 1 600); do
      before="$(pedal_summary)"
      [ "$(field "$before" answering)" = true ] || [ "$(field "$before" mode)" = dfu ] && break
      sleep 0.1
    done
    status=0
    run_update "$usb" >"$work/again.out" 2>"$work/again.err" || status=$?
    after="$(pedal_summary)"
    mode=$(field "$after" mode); valid=$(field "$after" user_valid); version=$(field "$after" user_version)
    line="$way round $round: $when; pedal then $(field "$before" mode) $(field "$before" user_version)"
    line+=" valid=$(field "$before" user_valid); second run exit $status; pedal $mode $version valid=$valid"
    if [ "$status" != 0 ] && [ "$status" != 6 ]; then line+=" ($(grep -v '^\s*$' "$work/again.err" | tail -n 1))"; fi
    if [ "$mode" = user ] && [ "$valid" = true ] && [ "$version" = 1.30 ]; then
      ok=$((ok + 1)); echo "$line: ok"
    else
      failed=1; echo "$line: NOT RECOVERED"; sed 's/^/    /' "$work/again.err" | tail -n 5
    fi
    stop_sim
  done
  summary_lines+=("$way: $ok of $rounds recovered ($mid killed during the update, $late after it had ended)")
done
echo
printf '%s\n' "${summary_lines[@]}"
exit "$failed"
