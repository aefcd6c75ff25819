#!/usr/bin/env bash
# Installs what is needed, builds the node and runs it.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh
bash scripts/ui.sh build
bash scripts/build.sh "$root/build/release" -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo "The node core is built (build/release/libtolvek_core.a); the desktop program is not part of this build yet."
