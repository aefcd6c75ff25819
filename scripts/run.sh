#!/usr/bin/env bash
# Installs what is needed, builds the node and runs it.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh
bash scripts/ui.sh build
# Its own build folder: the tests and a hand build use other flags, and
# sharing one folder would rebuild everything each time.
bash scripts/build.sh "$root/build/run" -DCMAKE_BUILD_TYPE=RelWithDebInfo
exec "$root/build/run/app/tolvek-node" "$@"
