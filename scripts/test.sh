#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
#   scripts/test.sh              normal build in build/
#   scripts/test.sh --sanitize   AddressSanitizer + UndefinedBehaviorSanitizer build in build-asan/
#                                (clang; the fuzz targets of bench/fuzz.sh come from the same tree)
#   scripts/test.sh --tsan       ThreadSanitizer build in build-tsan/ of the suites that run
#                                jobs on threads (engine lifecycle, the output pipeline, component, command line,
#                                bad input, load, the worker's sandbox), and only those tests
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/trees.sh

BUILD_DIR=build
TARGETS=()
SELECT=()
for arg in "$@"; do
  case "$arg" in
    --sanitize) BUILD_DIR=build-asan ;;
    --tsan)
      BUILD_DIR=build-tsan
      TARGETS=(--target make_fixtures engine_tests pipeline_tests converter_tests library_log_tests
               cli_tests reliability_tests sandbox_tests)
      SELECT=(-R '^(make_fixtures$|EngineLifecycle\.|EngineDestruction\.|EngineCancelRace\.|InputRead\.|Run\.|Scheduling\.|JobLifetime\.|Routing\.|LibraryLog\.|Component\.|Cli\.|BadInput\.|Load\.|SandboxFolder\.|HostileHook\.|Pipeline\.|OrderedWorker\.|AudioStage\.|SegmentDecoder\.|BatchSession\.)')
      ;;
    *) echo "usage: scripts/test.sh [--sanitize | --tsan]" >&2; exit 2 ;;
  esac
done

scripts/install-deps.sh

# The sanitizers' settings reach every test through the environment: a list
# of variables does not survive the test discovery's properties.
case "$BUILD_DIR" in
  build-asan)
    export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
    ;;
  build-tsan)
    export TSAN_OPTIONS="suppressions=$PWD/tests/tsan.supp:halt_on_error=1:second_deadlock_stack=1"
    ;;
esac

# The queues the programs keep while the tests run go to the build tree, not
# the user's home.
export XDG_STATE_HOME="$PWD/$BUILD_DIR/test-state"

JOBS=$(nproc 2>/dev/null || echo 2)
configure_tree "$BUILD_DIR"
build_start=$SECONDS
cmake --build "$BUILD_DIR" -j "$JOBS" "${TARGETS[@]}"
echo "test.sh: $BUILD_DIR built in $((SECONDS - build_start)) s"
test_start=$SECONDS
ctest --test-dir "$BUILD_DIR" --output-on-failure --timeout 600 -j "$JOBS" "${SELECT[@]}"
echo "test.sh: $BUILD_DIR tested in $((SECONDS - test_start)) s"
