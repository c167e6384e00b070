#!/usr/bin/env bash
# Runs the tests that start JACK clients (MIDI ports and connections, scanner,
# console, updates) several times in a row, to catch failures that come only
# now and then. Prints each failure with its log and a summary.
#
#   scripts/soak.sh [-n RUNS] [--load] [--labels REGEX] [--build DIR] [-- CTEST ARGS...]
#
#   -n RUNS        how many whole runs (default 5)
#   --load         keep both cores busy with a parallel compile meanwhile
#   --labels REGEX ctest labels to run (default: midi|console|scanner|updater)
#   --build DIR    the build to test (default: build-asan, built first)
#
# Exits non-zero when any run failed. Logs stay in DIR/soak/.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

runs=5
load=0
labels='^(midi|console|scanner|updater)$'
build="${VELORIN_TEST_BUILD_DIR:-build-asan}"
extra=()
while [ $# -gt 0 ]; do
  case "$1" in
    -n) runs="$2"; shift 2 ;;
    --load) load=1; shift ;;
    --labels) labels="$2"; shift 2 ;;
    --build) build="$2"; shift 2 ;;
    --) shift; extra=("$@"); break ;;
    -h|--help) sed -n '2,14p' "$0"; exit 0 ;;
    *) echo "soak: unknown argument $1 (see --help)" >&2; exit 64 ;;
  esac
done
case "$runs" in ''|*[!0-9]*) echo "soak: -n needs a number" >&2; exit 64 ;; esac

bash scripts/setup.sh
if [ "$build" = build-asan ] || [ ! -f "$build/CMakeCache.txt" ]; then
  bash scripts/build.sh "$build" -DVELORIN_SANITIZE=ON
fi
build="$(cd "$build" && pwd)"
logs="$build/soak"
rm -rf "$logs"
mkdir -p "$logs"

loader=""
cleanup() {
  if [ -n "$loader" ]; then
    kill -- -"$loader" 2>/dev/null || kill "$loader" 2>/dev/null || true
    wait "$loader" 2>/dev/null || true
  fi
}
trap cleanup EXIT

if [ "$load" = 1 ]; then
  # A plain build of the core in a folder of its own, cleaned and built again
  # for as long as the soak runs: the load of a developer's compile.
  scratch="$build/soak-load"
  cmake -S "$root" -B "$scratch" -DCMAKE_BUILD_TYPE=Release -DVELORIN_BUILD_TESTS=OFF \
    -DVELORIN_BUILD_BENCH=OFF >/dev/null
  set -m
  ( while true; do
      cmake --build "$scratch" --target clean >/dev/null 2>&1 || true
      cmake --build "$scratch" -j "$(nproc)" >/dev/null 2>&1 || true
    done ) &
  loader=$!
  set +m
  echo "soak: load running (pid $loader)"
fi

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"
export TSAN_OPTIONS="suppressions=$root/scripts/tsan-suppressions.txt:halt_on_error=1:${TSAN_OPTIONS:-}"

failed_runs=0
declare -A failures=()
for ((i = 1; i <= runs; i++)); do
  log="$logs/run-$i.log"
  start=$(date +%s)
  set +e
  (cd "$build" && ctest --output-on-failure -j "$(nproc)" --timeout 300 -L "$labels" \
     "${extra[@]}") >"$log" 2>&1
  status=$?
  set -e
  seconds=$(( $(date +%s) - start ))
  summary=$(grep -E '^[0-9]+% tests passed' "$log" || echo "no summary")
  echo "soak: run $i/$runs: $summary (${seconds} s)"
  if [ $status -ne 0 ]; then
    failed_runs=$((failed_runs + 1))
    while read -r name; do
      [ -n "$name" ] && failures["$name"]=$(( ${failures["$name"]:-0} + 1 ))
    done < <(sed -n 's/^[[:space:]]*[0-9]* - \([^ ]*\) (.*/\1/p' "$log")
    echo "---- failures of run $i (whole log: $log) ----"
    # The output of each failed test, as ctest printed it.
    awk '/\*\*\*(Failed|Timeout|Exception|Not Run)/ {show=1} /Test +#[0-9]+: .* Passed/ {show=0} show' "$log" | head -n 400
    echo "----"
  fi
done

echo
if [ $failed_runs -eq 0 ]; then
  echo "soak: all $runs runs passed"
  exit 0
fi
echo "soak: $failed_runs of $runs runs failed"
for name in "${!failures[@]}"; do
  echo "  ${failures[$name]}x $name"
done
exit 1
