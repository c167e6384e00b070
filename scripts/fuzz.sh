#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ (clang, VELORIN_FUZZ=ON, AddressSanitizer
# and UndefinedBehaviorSanitizer) and runs each for a while: first the inputs
# of fuzz/regressions/<target>/ (every one once), then coverage-guided fuzzing
# from a copy of fuzz/corpus/<target>/ (the tree's corpus never grows here; new
# inputs go to a scratch folder). Prints per target the executions per second,
# the coverage and whether anything was found; exits non-zero on any crash,
# leak, time-out or broken invariant, and keeps the scratch folder then.
#
# Usage: scripts/fuzz.sh [--time SECONDS] [--build DIR] [--build-only] [TARGET...]
#   --time        seconds of fuzzing per target (default 20)
#   --build       build folder (default build-fuzz, or $VELORIN_FUZZ_BUILD_DIR)
#   --build-only  build the targets and stop
#   TARGET        fuzz_notation, fuzz_dfu_file, ... (default: every target)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

seconds=20
build="${VELORIN_FUZZ_BUILD_DIR:-build-fuzz}"
targets=()
build_only=0
while [ $# -gt 0 ]; do
  case "$1" in
    --time) seconds="$2"; shift 2 ;;
    --build) build="$2"; shift 2 ;;
    --build-only) build_only=1; shift ;;
    -h|--help) sed -n '2,15p' "$0"; exit 0 ;;
    -*) echo "fuzz: unknown option $1" >&2; exit 2 ;;
    *) targets+=("$1"); shift ;;
  esac
done
if [ ${#targets[@]} -eq 0 ]; then
  for source in fuzz/targets/fuzz_*.cpp; do targets+=("$(basename "$source" .cpp)"); done
fi

werror=OFF
if [ "${CI:-}" = "true" ]; then werror=ON; fi
if [ ! -f "$build/CMakeCache.txt" ]; then
  generator=()
  if command -v ninja >/dev/null 2>&1; then generator=(-G Ninja); fi
  launcher=()
  if command -v ccache >/dev/null 2>&1; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
  CC=clang CXX=clang++ cmake -S "$root" -B "$build" "${generator[@]}" "${launcher[@]}" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELORIN_FUZZ=ON -DVELORIN_BUILD_GUI=OFF \
    -DVELORIN_BUILD_TESTS=OFF -DVELORIN_BUILD_BENCH=OFF -DVELORIN_WERROR="$werror" >/dev/null
else
  cmake -S "$root" -B "$build" -DVELORIN_WERROR="$werror" >/dev/null
fi
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}"
if [ "$build_only" = 1 ]; then exit 0; fi

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"
scratch="$(mktemp -d "${TMPDIR:-/tmp}/velorin-fuzz.XXXXXX")"
failed=()
summary=()
for target in "${targets[@]}"; do
  binary="$build/fuzz/$target"
  work="$scratch/$target"
  mkdir -p "$work/corpus" "$work/artifacts"
  if [ -d "fuzz/corpus/$target" ]; then cp -R "fuzz/corpus/$target/." "$work/corpus/"; fi
  options=(-timeout=10 -rss_limit_mb=2048 -artifact_prefix="$work/artifacts/")
  if [ -f "fuzz/dict/$target.dict" ]; then options+=(-dict="fuzz/dict/$target.dict"); fi

  verdict="nothing found"
  regressions=()
  if [ -d "fuzz/regressions/$target" ]; then
    while IFS= read -r -d '' input; do regressions+=("$input"); done \
      < <(find "fuzz/regressions/$target" -type f -print0 | sort -z)
  fi
  if [ ${#regressions[@]} -gt 0 ] &&
     ! "$binary" "${options[@]}" "${regressions[@]}" >"$work/regressions.log" 2>&1; then
    verdict="REGRESSION (see $work/regressions.log)"
  fi
  if [ "$verdict" = "nothing found" ] &&
     ! "$binary" "${options[@]}" -max_total_time="$seconds" -print_final_stats=1 \
       "$work/corpus" >"$work/fuzz.log" 2>&1; then
    verdict="FOUND $(ls "$work/artifacts" | tr '\n' ' ')(see $work/fuzz.log)"
  fi
  rate="$(sed -n 's/^stat::average_exec_per_sec: *//p' "$work/fuzz.log" 2>/dev/null | tail -1)"
  coverage="$(grep -o 'cov: [0-9]* ft: [0-9]*' "$work/fuzz.log" 2>/dev/null | tail -1)"
  line="$(printf '%-22s %8s exec/s  %-22s %3d regressions  %s' "$target" "${rate:--}" "${coverage:--}" \
    "${#regressions[@]}" "$verdict")"
  echo "fuzz: $line"
  summary+=("$line")
  if [ "$verdict" != "nothing found" ]; then
    failed+=("$target")
    tail -n 40 "$work/regressions.log" "$work/fuzz.log" 2>/dev/null | grep -v '^"' >&2 || true
  fi
done

echo "fuzz: ${seconds} s per target"
printf '  %s\n' "${summary[@]}"
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: findings in ${failed[*]}; inputs and logs kept in $scratch" >&2
  exit 1
fi
rm -rf "$scratch"
