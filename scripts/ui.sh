#!/usr/bin/env bash
# The front end in ui/: install its npm packages from the lock file, build it,
# and test it (unit tests, then the built page in Chromium with a mock bridge).
#   bash scripts/ui.sh install   npm ci, only when the lock file changed
#   bash scripts/ui.sh build     production build into ui/dist
#   bash scripts/ui.sh test      install, build, unit tests and browser tests
# Screenshots of the browser tests go to build/ui-artifacts/.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
ui="$root/ui"

need_node() {
  command -v node >/dev/null && command -v npm >/dev/null || { echo "ui: node and npm are needed (Node.js 20.19 or newer)" >&2; exit 1; }
  local major
  major=$(node -p 'process.versions.node.split(".")[0]')
  [ "$major" -ge 20 ] || { echo "ui: Node.js 20.19 or newer is needed, found $(node -v)" >&2; exit 1; }
}

install() {
  need_node
  local stamp="$ui/node_modules/.tolvek-lock.sha256"
  local want
  want=$(sha256sum "$ui/package-lock.json" | cut -d' ' -f1)
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then return 0; fi
  echo "== [$(date +%T)] npm ci (ui)"
  (cd "$ui" && npm ci --no-audit --no-fund --loglevel=error)
  echo "$want" >"$stamp"
}

build() {
  install
  echo "== [$(date +%T)] build (ui)"
  (cd "$ui" && npm run --silent build)
}

case "${1:-test}" in
  install) install ;;
  build) build ;;
  test)
    build
    echo "== [$(date +%T)] unit tests (ui)"
    (cd "$ui" && TZ=UTC npx vitest run --reporter=dot)
    echo "== [$(date +%T)] browser tests (ui)"
    (cd "$ui" && TOLVEK_UI_ARTIFACTS="$root/build/ui-artifacts" node --test --test-concurrency=1 --test-reporter=spec e2e/)
    ;;
  *) echo "usage: $0 install|build|test" >&2; exit 2 ;;
esac
