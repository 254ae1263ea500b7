#!/usr/bin/env bash
# Builds and runs the whole test suite twice: a normal Release build in build/
# and an AddressSanitizer + UndefinedBehaviorSanitizer build in build-asan/
# (without benchmarks). Exits non-zero when anything fails.
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
jobs="$(nproc)"

bash scripts/setup.sh || exit 1

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release || exit 1
cmake --build build -j"$jobs" || exit 1
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTRIX_SANITIZE=ON -DOSTRIX_BENCH=OFF || exit 1
cmake --build build-asan -j"$jobs" || exit 1

echo "=== Test suite (Release) ==="
(cd build && ctest --output-on-failure -j"$jobs")
normal=$?

echo "=== Test suite (AddressSanitizer + UndefinedBehaviorSanitizer) ==="
export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=0:detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
(cd build-asan && ctest --output-on-failure -j"$jobs")
sanitized=$?

if [ "$normal" -ne 0 ] || [ "$sanitized" -ne 0 ]; then
  echo "FAILED: Release suite exit $normal, sanitizer suite exit $sanitized"
  exit 1
fi
