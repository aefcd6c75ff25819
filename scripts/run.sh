#!/usr/bin/env bash
# Installs what is needed, builds the node and runs it.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
# Tolvek Node is a desktop program: without a graphical session it cannot
# open its window, so say so before anything is installed or built.
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  cat >&2 <<'TEXT'
run: Tolvek Node is a desktop program and needs a graphical session, but
neither DISPLAY nor WAYLAND_DISPLAY is set. Run this from a terminal inside
your desktop session (or with X forwarding, ssh -X). Nothing was installed
or built.
TEXT
  exit 1
fi
bash scripts/install-deps.sh
bash scripts/ui.sh build
# Its own build folder: the tests and a hand build use other flags, and
# sharing one folder would rebuild everything each time. Only the program and
# what it is made from are built, without the tests and benchmarks
# (scripts/test.sh builds those).
bash scripts/build.sh --target tolvek-node "$root/build/run" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTOLVEK_TESTS=OFF -DTOLVEK_BENCH=OFF
exec "$root/build/run/app/tolvek-node" "$@"
