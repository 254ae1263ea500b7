#!/usr/bin/env bash
# Rebuilds the demo ROM images in demo/roms from the sources in demo/src.
# Needs the xa65 cross assembler (Debian package xa65, installed here when
# missing) and python3.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
if ! command -v xa >/dev/null 2>&1; then
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y xa65
fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$here/roms"
variant=0
for src in "$here"/src/*.s; do
  name="$(basename "$src" .s)"
  (cd "$here/src" && xa -o "$work/$name.bin" "$src")
  python3 "$here/make_ines.py" "$work/$name.bin" "$here/roms/$name.nes" "$variant"
  variant=$((variant + 1))
  echo "built roms/$name.nes"
done
