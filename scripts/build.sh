#!/usr/bin/env bash
# Configures and builds one build tree:
#   scripts/build.sh [--target NAME]... <folder> [cmake options...]
# Without --target it builds everything the configuration holds.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
targets=()
while [ "${1:-}" = --target ]; do targets+=(--target "$2"); shift 2; done
dir=$1; shift
cmake -S "$root" -B "$dir" -G Ninja "$@" >/dev/null
cmake --build "$dir" "${targets[@]}" -- -j"$(nproc)"
