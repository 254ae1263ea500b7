#!/usr/bin/env bash
# Builds ostrix (Release) and analyses the bundled demo corpus into out/.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

bash scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j"$(nproc)" --target ostrix

log="$(mktemp)"
trap 'rm -f "$log"' EXIT
./build/ostrix --input demo/roms --output out 2>&1 | tee "$log"

report="$(sed -n 's/^  Timing report: //p' "$log" | tail -n 1)"
echo
echo "Run directory: $root/$(dirname "$report")"
