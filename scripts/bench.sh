#!/usr/bin/env bash
# Builds every benchmark in a Release build and runs them one after another.
# Each prints its figures for people on standard error and one line per
# figure on standard output:
#
#   BENCH name=NAME value=FIGURE unit=UNIT [floor=FIGURE ratio=R] [key=FIGURE...]
#
# Those lines are collected in BUILD_DIR/bench-results.txt and printed at the
# end. Figures are measured and reported, never asserted: the script fails
# only when a benchmark cannot run.
#
# Usage: scripts/bench.sh [NAME...]   (only the benchmarks named, e.g. bench_scanner)
# Benchmarks that talk MIDI start JACK servers of their own, one at a time;
# run nothing else that does meanwhile, or the figures measure that too.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${VELORIN_BENCH_BUILD_DIR:-$root/build-bench}"

generator=()
if command -v ninja >/dev/null 2>&1; then generator=(-G Ninja); fi
first=()
if [ ! -f "$build/CMakeCache.txt" ]; then first=("${generator[@]}"); fi
# The MIDI benchmarks use the JACK test bed, which is built with the tests.
cmake -S "$root" -B "$build" "${first[@]}" -DCMAKE_BUILD_TYPE=Release -DVELORIN_SANITIZE=OFF \
  -DVELORIN_TSAN=OFF -DVELORIN_BUILD_TESTS=ON -DVELORIN_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target benchmarks

results="$build/bench-results.txt"
: >"$results"
failed=()
while IFS= read -r program; do
  [ -n "$program" ] || continue
  name="$(basename "$program")"
  if [ $# -gt 0 ] && [[ " $* " != *" $name "* ]]; then continue; fi
  echo "== $name" >&2
  if ! "$program" | tee -a "$results"; then failed+=("$name"); fi
done <"$build/benchmarks.txt"

echo "== results ($results)" >&2
cat "$results"
if [ ${#failed[@]} -gt 0 ]; then
  echo "failed: ${failed[*]}" >&2
  exit 1
fi
