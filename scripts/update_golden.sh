#!/usr/bin/env bash
# Rebuilds the Release binary, runs it on demo/roms and stores the masked
# console output and run-directory files under tests/golden/.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j"$(nproc)" --target ostrix
python3 tests/golden/golden.py --update build/ostrix
