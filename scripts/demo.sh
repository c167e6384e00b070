#!/usr/bin/env bash
# Set-up, build and run the main job: with no pedal at hand, a private JACK
# server and the pedal simulator stand in for the MIDI service and the
# pedals; 'velorin-update list' and 'check' find them, and 'update --all'
# brings every one to the latest firmware of a repository made here.
# Everything started here is stopped on exit.
#
#   scripts/demo.sh          the command line
#   scripts/demo.sh --gui    the same pedals, updated from the desktop
#                            application instead (needs a display)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

say() { printf '\n== %s\n' "$*"; }

gui=0
case "${1:-}" in
  "") ;;
  --gui) gui=1 ;;
  -h|--help) sed -n '2,11p' "$0"; exit 0 ;;
  *) echo "demo: unknown argument $1 (see --help)" >&2; exit 64 ;;
esac
if [ "$gui" = 1 ] && [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "demo: --gui needs a display (DISPLAY or WAYLAND_DISPLAY); without one, try: xvfb-run -a $0 --gui" >&2
  exit 1
fi

say "Checking the Debian packages the project needs (scripts/setup.sh)"
bash scripts/setup.sh
# Only the programs the demo runs; the tests and benchmarks are scripts/test.sh's.
programs=(velorin-update velorin-pedal-sim velorin-fwtool velorin-repo)
if [ "$gui" = 1 ]; then programs+=(velorin-update-gui); fi
say "Configuring the build in build/"
generator=()
if command -v ninja >/dev/null 2>&1; then generator=(-G Ninja); fi
if [ ! -f build/CMakeCache.txt ]; then
  cmake -S . -B build "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
else
  cmake -S . -B build >/dev/null
fi
say "Building ${programs[*]} (a few minutes the first time)"
cmake --build build -j "$(nproc)" --target "${programs[@]}"
say "The pedal types the updater knows"
./build/cli/velorin-update catalogue

# This machine may have no ALSA sequencer: talk MIDI over a JACK server of
# our own (dummy driver, no audio hardware, no realtime privileges).
# Synchronous mode (-S): each cycle waits until every client has run, so a
# client that runs late (without realtime scheduling, on a busy machine) gets
# its MIDI events late instead of never; in the default asynchronous mode
# they are overwritten by the sender's next cycle, and a firmware update
# misses acknowledgements and starts its file again. -t 2000: a late client
# gets up to 20 s (ten times the timeout) before a cycle goes on without it.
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

start_jack_server "velorin-demo-$$" "$work/jackd.log" 256 -S -t 2000

# Four port pairs: a Kesmet on its own USB ports; a Brenno and an Ulmara
# chained behind one MIDI interface; a corVel behind a foreign interface (it
# gets a stand-in serial number and cannot be updated that way); a Dorvik
# left in its boot code, which it shares with the Pallamo.
pedals=(
  --pedal "type=Kesmet version=1.25 esn=10111213141516"
  --pedal "type=Brenno version=2.01 esn=20212223242526 port=\"MIDI Thru Box\""
  --pedal "type=Ulmara version=1.07b esn=30313233343536 port=\"MIDI Thru Box\""
  --pedal "type=corVel version=1.05 esn=40414243444546 port=\"USB MIDI Interface\""
  --pedal "type=Dorvik mode=boot version=3.10 esn=50515253545556"
)
./build/tools/pedal-sim/velorin-pedal-sim "${pedals[@]}" </dev/null >"$work/sim.out" 2>"$work/sim.err" &
sim_pid=$!
for _ in $(seq 1 100); do
  if [ "$(grep -c '"event":"ready"' "$work/sim.out" 2>/dev/null || true)" -ge 4 ]; then break; fi
  if ! kill -0 "$sim_pid" 2>/dev/null; then
    echo "the pedal simulator did not start:" >&2
    cat "$work/sim.err" >&2
    exit 1
  fi
  sleep 0.1
done

echo "Simulated pedals on JACK server $JACK_DEFAULT_SERVER:"
sed 's/^/  /' "$work/sim.out"
echo
echo "\$ velorin-update list"
./build/cli/velorin-update list --timeout 20
echo
echo "\$ velorin-update list --json"
./build/cli/velorin-update list --json --timeout 20

# ---- The firmware repository ------------------------------------------------
# Synthetic firmware for three of the pedals above is published with
# velorin-repo and served on a loopback port; 'check' then shows, per pedal,
# the installed and the latest version. The Dorvik and the corVel have no
# entry in this repository. Downloads go to a cache folder inside $work.
# The maker's key pair is made here: velorin-repo signs every index it
# publishes with it, and the updater trusts it because its public key lies
# in the keys folder of the (demo's own) application-support folder.
mkdir -p "$work/fw" "$work/repo" "$work/data/Velorin/Updater/V2/keys"
echo
echo "\$ velorin-repo keygen --key maker.key --public maker.pub"
./build/tools/repo-publisher/velorin-repo keygen --key "$work/maker.key" --public "$work/maker.pub"
cp "$work/maker.pub" "$work/data/Velorin/Updater/V2/keys/maker.pub"
echo "\$ cp maker.pub \$XDG_DATA_HOME/Velorin/Updater/V2/keys/   # the updater trusts it"
./build/tools/pedal-sim/velorin-fwtool --type Kesmet --version 1.30 --out "$work/fw" >/dev/null
./build/tools/pedal-sim/velorin-fwtool --type Brenno --version 2.01 --out "$work/fw" >/dev/null
./build/tools/pedal-sim/velorin-fwtool --type Ulmara --version 1.07 --out "$work/fw" >/dev/null
./build/tools/repo-publisher/velorin-repo serve "$work/repo" --port 0 >"$work/repo.out" 2>"$work/repo.err" &
repo_pid=$!
trap 'kill "$repo_pid" 2>/dev/null || true; cleanup' EXIT
for _ in $(seq 1 100); do
  if grep -q '^Serving' "$work/repo.out" 2>/dev/null; then break; fi
  sleep 0.1
done
repo_url="$(sed -n 's/^Serving .* at //p' "$work/repo.out")"
echo
echo "\$ velorin-repo publish --repo repo --url $repo_url --key maker.key Kesmet_0130_fwu.syx Brenno_0201_fwu.syx Ulmara_0107_fwu.syx"
./build/tools/repo-publisher/velorin-repo publish --repo "$work/repo" --url "$repo_url" --key "$work/maker.key" "$work"/fw/*.syx
echo
echo "\$ velorin-update check --repository $repo_url"
XDG_DATA_HOME="$work/data" ./build/cli/velorin-update check --repository "$repo_url" --timeout 20
kill "$repo_pid" 2>/dev/null || true
wait "$repo_pid" 2>/dev/null || true
trap cleanup EXIT

# ---- The main job: every pedal to its latest firmware ------------------------
# The pedals above give way to three that need an update: a Kesmet (switched
# to its boot code for programming), a Brenno (1304) whose USB DFU loader is
# older than the repository's loader image, so that it first goes through
# its DFU loader (emulated on a USB bus of its own, which velorin-update
# reaches through umockdev's preload library), and a Dorvik left in its boot
# code by a failed update. 'check' shows what is offered, 'update --all
# --yes' takes each in turn with its progress, 'check' again shows every
# pedal up to date, and 'history' what was done.
kill "$sim_pid" 2>/dev/null || true
wait "$sim_pid" 2>/dev/null || true
sim_pid=""
./build/tools/pedal-sim/velorin-pedal-sim --usb \
  --pedal "type=Kesmet version=1.25 dsp=1.25 esn=10111213141516" \
  --pedal "type=Brenno version=1.00 dsp=1.00 boot=1.10 esn=20212223242526" \
  --pedal "type=Dorvik version=3.00 valid=0 esn=50515253545556" \
  </dev/null >"$work/sim3.out" 2>"$work/sim3.err" &
sim_pid=$!
for _ in $(seq 1 100); do
  if grep -q '"event":"usb"' "$work/sim3.out" 2>/dev/null; then break; fi
  if ! kill -0 "$sim_pid" 2>/dev/null; then
    echo "the pedal simulator did not start:" >&2
    cat "$work/sim3.err" >&2
    exit 1
  fi
  sleep 0.1
done
umockdev_dir="$(sed -n 's/.*"event":"usb","umockdev_dir":"\([^"]*\)".*/\1/p' "$work/sim3.out")"
updater() {
  XDG_DATA_HOME="$work/data" LD_PRELOAD=libumockdev-preload.so.0 UMOCKDEV_DIR="$umockdev_dir" \
    ./build/cli/velorin-update "$@"
}

rm -rf "$work/fw" "$work/repo"
mkdir -p "$work/fw" "$work/repo"
fwtool() { ./build/tools/pedal-sim/velorin-fwtool "$@" --out "$work/fw" >/dev/null; }
fwtool --type Kesmet --version 1.30 --blocks 200
fwtool --type Kesmet --version 1.30 --blocks 60 --dsp
fwtool --type Brenno --version 1.30 --blocks 200
fwtool --type Brenno --version 1.30 --blocks 60 --dsp
fwtool --type Brenno --version 1.25 --dfu --blocks 64
fwtool --type Dorvik --version 3.10 --blocks 200
fwtool --type Dorvik --version 3.10 --blocks 60 --dsp
repo_url="file://$work/repo"
echo
echo "\$ velorin-repo publish --repo repo --url $repo_url --key maker.key $(cd "$work/fw" && echo *)"
./build/tools/repo-publisher/velorin-repo publish --repo "$work/repo" --url "$repo_url" --key "$work/maker.key" "$work"/fw/*
echo
echo "\$ velorin-update check --repository $repo_url"
updater check --repository "$repo_url" --timeout 20
echo
if [ "$gui" = 1 ]; then
  say "The desktop application: pick each pedal in PEDALS and press INSTALL UPDATE; close the window to go on"
  echo "\$ velorin-update-gui --repository $repo_url"
  XDG_DATA_HOME="$work/data" LD_PRELOAD=libumockdev-preload.so.0 UMOCKDEV_DIR="$umockdev_dir" \
    ./build/gui/velorin-update-gui --repository "$repo_url"
else
  echo "\$ velorin-update update --all --yes --repository $repo_url"
  updater update --all --yes --repository "$repo_url" --timeout 20
fi
echo
echo "\$ velorin-update check --repository $repo_url"
updater check --repository "$repo_url" --timeout 20
echo
echo "\$ velorin-update history"
updater history
