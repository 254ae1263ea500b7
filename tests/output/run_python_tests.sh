#!/usr/bin/env bash
# Runs the viewer program's Python tests under a virtual X display.
# Usage: run_python_tests.sh <path to the ostrix binary>
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
export OSTRIX_BINARY="${1:-}"
export OSTRIX_SOURCE_DIR="$(cd "$here/../.." && pwd)"
# The end-to-end viewer tests run the engine on the demo corpus; screenshots
# land beside the build unless told otherwise.
export OSTRIX_DEMO_CORPUS="${OSTRIX_DEMO_CORPUS:-$OSTRIX_SOURCE_DIR/demo/roms}"
export OSTRIX_ARTIFACTS="${OSTRIX_ARTIFACTS:-$PWD/test_artifacts/viewer}"
mkdir -p "$OSTRIX_ARTIFACTS"
PY=/usr/bin/python3
[ -x "$PY" ] || PY=python3
exec xvfb-run -a -s "-screen 0 1600x1000x24" "$PY" -m unittest discover -s "$here/viewer" -t "$here/viewer" -p 'test_*.py' -v
