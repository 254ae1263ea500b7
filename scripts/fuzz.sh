#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (coverage, AddressSanitizer
# and UndefinedBehaviorSanitizer) in build-fuzz/ and runs each for the given
# number of seconds, one after another, on a corpus seeded from demo/roms.
#
#   bash scripts/fuzz.sh <seconds> [target...]     (default: every target)
#
# Prints executions per second and coverage per target. A crash, a leak, a
# sanitizer report, a timeout or an out-of-memory stops that target; the
# script then prints the reproducer's path and exits 1. Reproduce with
#   build-fuzz/fuzz/<target> <reproducer>
# Corpora grow in build-fuzz/corpus/<target>/ and are kept between runs.
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

if [ $# -lt 1 ] || ! [[ "$1" =~ ^[0-9]+$ ]]; then
  echo "usage: scripts/fuzz.sh <seconds> [target...]" >&2
  exit 2
fi
seconds="$1"
shift

# Every target with its longest input and its libFuzzer options.
declare -A max_len=([sample_fuzz]=65536 [pipeline_fuzz]=16384 [truth_table_fuzz]=8192 [evidence_fuzz]=16384)
declare -A extra=([sample_fuzz]="" [pipeline_fuzz]="-close_fd_mask=2 -timeout=30" [truth_table_fuzz]="" [evidence_fuzz]="-timeout=30")
all_targets=(sample_fuzz pipeline_fuzz truth_table_fuzz evidence_fuzz)
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then targets=("${all_targets[@]}"); fi
for target in "${targets[@]}"; do
  if [ -z "${max_len[$target]+set}" ]; then
    echo "fuzz: unknown target $target (known: ${all_targets[*]})" >&2
    exit 2
  fi
done

# clang and its sanitizer and libFuzzer runtimes (Debian 12), beside what
# scripts/setup.sh installs.
bash scripts/setup.sh >/dev/null || exit 1
missing=()
for package in clang libclang-rt-dev; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  echo "fuzz: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update && $sudo apt-get install -y --no-install-recommends "${missing[@]}" || exit 1
fi

build="$root/build-fuzz"
CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTRIX_FUZZ=ON \
  -DOSTRIX_TESTS=OFF -DOSTRIX_BENCH=OFF >/dev/null || exit 1
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}" || exit 1

seeds="$build/seeds"
rm -rf "$seeds"
python3 fuzz/make_seeds.py demo/roms "$seeds" || exit 1

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
failed=0
for target in "${targets[@]}"; do
  corpus="$build/corpus/$target"
  artifacts="$build/artifacts/$target"
  log="$build/$target.log"
  mkdir -p "$corpus" "$artifacts"
  echo "=== $target: ${seconds}s ==="
  # shellcheck disable=SC2086
  "$build/fuzz/$target" -max_total_time="$seconds" -max_len="${max_len[$target]}" -print_final_stats=1 \
    -artifact_prefix="$artifacts/" ${extra[$target]} "$corpus" "$seeds/$target" >"$log" 2>&1
  status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  last=$(grep -E '^#[0-9]+' "$log" | tail -1)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  units=$(find "$corpus" -type f | wc -l)
  echo "$target: ${runs:-?} executions, ${speed:-?} exec/s, coverage ${cov:-?} edges, ${ft:-?} features, corpus $units files"
  if [ "$status" -ne 0 ]; then
    failed=1
    grep -E 'ERROR: |SUMMARY: |runtime error|violated' "$log" | head -5
    reproducer=$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$log" | tail -1)
    echo "FAILED: $target exit $status; reproducer: ${reproducer:-none written}; log: $log"
  fi
done
exit "$failed"
