# What the Windows benchmarks share; sourced after tools/wine-lib.sh, with
# ROOT, BUILD and WORK set.

# The wall clock in microseconds.
now_us() { echo "${EPOCHREALTIME/./}"; }

# Configures BUILD with the windows preset once, then builds the targets
# given; dies with the build's output when either fails.
build_bench_targets() {  # TARGET...
  if [ ! -f "$BUILD/build.ninja" ]; then
    bounded 300 cmake --preset windows -B "$BUILD" >"$WORK/configure.txt" 2>&1 || {
      cat "$WORK/configure.txt"
      die "configure failed"
    }
  fi
  bounded 900 cmake --build "$BUILD" --target "$@" >"$WORK/build.txt" 2>&1 || {
    cat "$WORK/build.txt"
    die "build failed"
  }
}
