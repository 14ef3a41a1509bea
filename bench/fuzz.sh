#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, in the instrumented tree build-asan/
# that scripts/test.sh --sanitize tests) and runs each one for the given
# time on a corpus seeded from the generated test media, as many at once as
# there are cores, then prints executions per second and coverage per target.
#   bench/fuzz.sh [SECONDS] [TARGET...]     (default 60 seconds, every target)
# A crash, leak, sanitizer report or broken invariant fails the script; the
# input that caused it is left in build-asan/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/trees.sh

SECONDS_EACH=${1:-60}
shift || true
TARGETS=("$@")
[ "${#TARGETS[@]}" -gt 0 ] || TARGETS=(fuzz_option_text fuzz_hook_ranges fuzz_filter_checks fuzz_probe fuzz_media_input
                                   fuzz_media_transcode fuzz_segment_decode)
BUILD=build-asan

scripts/install-deps.sh
JOBS=$(nproc 2>/dev/null || echo 2)
configure_tree "$BUILD" >/dev/null
build_start=$SECONDS
cmake --build "$BUILD" -j "$JOBS" --target fuzzers make_fixtures
echo "fuzz.sh: $BUILD built in $((SECONDS - build_start)) s"
[ -f "$BUILD/media/clip.avi" ] || "$BUILD/tests/fixtures/make_fixtures" "$BUILD/media" >/dev/null 2>&1
bench/fuzz-corpus.sh "$BUILD/media" "$BUILD"
mkdir -p "$BUILD/artifacts" "$BUILD/logs"

export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

# One target's run, its log in $BUILD/logs/TARGET.log; fails when it found a fault.
fuzz_one() {
  local target=$1
  local args=(-max_total_time="$SECONDS_EACH" -print_final_stats=1 -timeout=10
              -artifact_prefix="$BUILD/artifacts/$target-")
  [ -f "$BUILD/$target.dict" ] && args+=(-dict="$BUILD/$target.dict")
  local asan=""
  case "$target" in
    fuzz_probe | fuzz_media_input | fuzz_media_transcode | fuzz_segment_decode) args+=(-max_len=65536) ;;
    # The leak suppressions name library functions, and the libraries keep
    # no frame pointers: only the slower full unwinding sees those names.
    fuzz_filter_checks) asan="fast_unwind_on_malloc=0" ;;
  esac
  ASAN_OPTIONS="$asan" "$BUILD/fuzz/$target" "${args[@]}" "$BUILD/corpus/$target" \
    >"$BUILD/logs/$target.log" 2>&1
}

# Each target keeps its whole time; the cores take them in turn. A run
# leaves "found" or "clean" beside its log.
for target in "${TARGETS[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$JOBS" ]; do
    wait -n || true
  done
  echo "== $target: ${SECONDS_EACH}s"
  rm -f "$BUILD/logs/$target.outcome"
  { if fuzz_one "$target"; then echo clean; else echo found; fi >"$BUILD/logs/$target.outcome"; } &
done
wait

failed=()
rows=()
for target in "${TARGETS[@]}"; do
  log="$BUILD/logs/$target.log"
  if [ "$(cat "$BUILD/logs/$target.outcome" 2>/dev/null)" != clean ]; then
    failed+=("$target")
    grep -E "ERROR|SUMMARY|invariant broken|runtime error" "$log" | head -5 || true
  fi
  done_line=$(grep -E '^#[0-9]+.*(DONE|cov:)' "$log" | tail -1 || true)
  runs=$(sed -nE 's/^stat::number_of_executed_units: *([0-9]+)/\1/p' "$log")
  rate=$(sed -nE 's/^stat::average_exec_per_sec: *([0-9]+)/\1/p' "$log")
  cov=$(sed -nE 's/.* cov: ([0-9]+).*/\1/p' <<<"$done_line")
  ft=$(sed -nE 's/.* ft: ([0-9]+).*/\1/p' <<<"$done_line")
  corp=$(sed -nE 's/.* corp: ([0-9]+)\/.*/\1/p' <<<"$done_line")
  rows+=("$(printf '%-20s %10s %8s %6s %6s %6s' "$target" "${runs:--}" "${rate:--}" "${cov:--}" "${ft:--}" "${corp:--}")")
done

echo
printf '%-20s %10s %8s %6s %6s %6s\n' target executions exec/s cov ft corpus
printf '%s\n' "${rows[@]}"
if [ "${#failed[@]}" -gt 0 ]; then
  echo "fuzzing found faults in: ${failed[*]} (inputs in $BUILD/artifacts/, logs in $BUILD/logs/)" >&2
  exit 1
fi
