#!/usr/bin/env bash
# Every test: the host suite (plain, under ThreadSanitizer, under Address-
# and UndefinedBehaviorSanitizer) and the Windows build under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup.sh

jobs=$(nproc)
status=0
for preset in host tsan asan windows; do
  echo "=== $preset: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "=== $preset: test"
  ctest --preset "$preset" || status=1
done
exit $status
