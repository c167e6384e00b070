#!/usr/bin/env bash
# Set-up, build and run every test. Exits non-zero on any failure.
# The tests run in a build with AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

bash scripts/setup.sh

werror=OFF
if [ "${CI:-}" = "true" ]; then werror=ON; fi

build="${VELORIN_TEST_BUILD_DIR:-build-asan}"
bash scripts/build.sh "$build" -DVELORIN_SANITIZE=ON -DVELORIN_WERROR="$werror"

# Stale entries of killed JACK servers would keep the test servers from starting.
# shellcheck source=scripts/jack-server.sh
. "$root/scripts/jack-server.sh"
clear_stale_jack_state

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"
cd "$build"
ctest --output-on-failure -j "$(nproc)" --timeout 600 -E 'FaultMatrix' "$@"

# The fault matrix (tests/faults): `velorin-update update` against one
# simulated pedal with one fault at a time. One after another its cells take
# about as long as the rest of the suite, nearly all of it waiting for pedals
# that the faults keep silent. So its four groups (one per way firmware
# reaches a pedal, each with a JACK server of its own) run side by side, and
# beside the builds of the steps below, which yield the processors to them
# (nice).
matrix_log="$root/$build/fault-matrix.log"
ctest --output-on-failure --timeout 600 -j 4 -R 'FaultMatrix' >"$matrix_log" 2>&1 &
matrix_pid=$!
cd "$root"

# Every test that starts threads runs once more under ThreadSanitizer: MIDI
# ports and connections (RtMidi's and JACK's threads), the scanner, the
# console, the programmer and update flows, the repository, the view model
# and the commands. Left out: the DFU tests (umockdev's preload library does
# not run under it), the fault matrix (the view model's and the commands'
# flows again, with one fault each), the random-input readers (one thread),
# and the desktop application, which is not built here (Qt's libraries are
# not instrumented, so each of Qt's own hand-overs between threads would be
# reported). A race with one access inside libjack, which is not
# instrumented, is exempt (scripts/tsan-suppressions.txt says why); any
# other report fails the run.
tsan="${VELORIN_TSAN_BUILD_DIR:-build-tsan}"
generator=()
if command -v ninja >/dev/null 2>&1; then generator=(-G Ninja); fi
first=()
if [ ! -f "$tsan/CMakeCache.txt" ]; then first=("${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo); fi
cmake -S "$root" -B "$tsan" "${first[@]}" -DVELORIN_TSAN=ON -DVELORIN_WERROR="$werror" \
  -DVELORIN_BUILD_BENCH=OFF -DVELORIN_BUILD_GUI=OFF -DVELORIN_MANPAGES=OFF >/dev/null
builds_ok=1
nice -n 19 cmake --build "$tsan" -j "$(nproc)" || builds_ok=0
if [ "$builds_ok" = 1 ]; then nice -n 19 bash scripts/fuzz.sh --build-only || builds_ok=0; fi
if [ "$builds_ok" = 1 ]; then nice -n 19 bash scripts/package.sh build-pkg >/dev/null || builds_ok=0; fi

matrix_ok=1
wait "$matrix_pid" || matrix_ok=0
echo "== The fault matrix"
if [ "$matrix_ok" = 1 ]; then tail -n 12 "$matrix_log"; else cat "$matrix_log"; fi
if [ "$builds_ok" = 0 ] || [ "$matrix_ok" = 0 ]; then exit 1; fi

export TSAN_OPTIONS="suppressions=$root/scripts/tsan-suppressions.txt:halt_on_error=1:second_deadlock_stack=1:${TSAN_OPTIONS:-}"
cd "$tsan"
ctest --output-on-failure -j "$(nproc)" --timeout 600 -LE '^(dfu|faults|fuzz)$'
cd "$root" && bash scripts/fuzz.sh --time 20
bash "$root/scripts/test-packages.sh"
