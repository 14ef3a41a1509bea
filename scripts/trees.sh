# The build trees the scripts make, one definition each (sourced by
# scripts/test.sh, scripts/run.sh and bench/fuzz.sh, never run on its own):
#   build       the suite: GCC, RelWithDebInfo, the window and the bench programs
#   build-asan  clang, AddressSanitizer + UndefinedBehaviorSanitizer and
#               libFuzzer's coverage: the instrumented suite and the fuzz
#               targets from the same objects
#   build-tsan  clang, ThreadSanitizer, without the window
# Each compiles a target's files a few at a time in one unit (a unity
# build): a clean tree parses the heavy headers (GoogleTest, Qt,
# nlohmann-json) a fraction as often. Debug information is line tables
# (-g1), all a backtrace or a sanitizer's report needs, and lld links. A
# quarter of the suite's compile time went to full debug information, and
# most of the link time to the default linker. Configure one with
#   configure_tree DIR

configure_tree() {
  local dir=$1
  local lld=-fuse-ld=lld
  local args=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_UNITY_BUILD=ON
              -DCMAKE_EXE_LINKER_FLAGS=$lld -DCMAKE_SHARED_LINKER_FLAGS=$lld
              -DCMAKE_MODULE_LINKER_FLAGS=$lld)
  case "$dir" in
    build)
      args+=("-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
             "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG") ;;
    build-asan)
      args+=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DKESTRO_FUZZ=ON
             -DKESTRO_BUILD_BENCH=OFF) ;;
    build-tsan)
      args+=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DKESTRO_TSAN=ON
             -DKESTRO_BUILD_GUI=OFF -DKESTRO_BUILD_BENCH=OFF) ;;
    *) echo "configure_tree: no tree named $dir" >&2; return 2 ;;
  esac
  cmake -S . -B "$dir" "${args[@]}"
}
