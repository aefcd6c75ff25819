#!/usr/bin/env bash
# The front end in ui/: install its npm packages from the lock file, build it,
# and test it (unit tests, then the built page in Chromium with a mock bridge).
#   bash scripts/ui.sh install   npm ci, only when the lock file changed
#   bash scripts/ui.sh build     production build into ui/dist
#   bash scripts/ui.sh check     unit tests and browser tests of the current build
#   bash scripts/ui.sh test      install, build, then check
# Screenshots of the browser tests go to build/ui-artifacts/.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
ui="$root/ui"

# The oldest Node.js the front end's tools run on is the "engines" entry of
# ui/package.json (Debian 12's own nodejs meets it); the browser tests' runner
# flags (node --test --test-concurrency) are the newest thing it relies on.
need_node() {
  local want have
  want=$(sed -n 's/^ *"node": *">=\([0-9][0-9.]*\)".*/\1/p' "$ui/package.json")
  [ -n "$want" ] || { echo "ui: ui/package.json names no Node.js version (engines.node \">=X.Y\")" >&2; exit 1; }
  local fix="install Debian's: sudo apt-get install nodejs npm (bash scripts/install-deps.sh does)"
  if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
    echo "ui: node and npm are needed (Node.js $want or newer): $fix" >&2
    exit 1
  fi
  have=$(node -v 2>/dev/null || true)
  if ! version_at_least "${have#v}" "$want"; then
    echo "ui: Node.js $want or newer is needed, found ${have:-no version}: $fix" >&2
    exit 1
  fi
}

# version_at_least <have> <want>: true when the dotted version <have> is
# <want> or newer, compared number by number (missing parts count as 0).
version_at_least() {
  local have=$1 want=$2 h w i
  [[ $have =~ ^[0-9]+(\.[0-9]+)*$ ]] || return 1
  IFS=. read -ra h <<<"$have"
  IFS=. read -ra w <<<"$want"
  for i in 0 1 2; do
    if (( 10#${h[i]:-0} != 10#${w[i]:-0} )); then (( 10#${h[i]:-0} > 10#${w[i]:-0} )); return; fi
  done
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

check() {
  echo "== [$(date +%T)] unit tests (ui)"
  (cd "$ui" && TZ=UTC npx vitest run --reporter=dot)
  echo "== [$(date +%T)] browser tests (ui)"
  (cd "$ui" && TOLVEK_UI_ARTIFACTS="$root/build/ui-artifacts" node --test --test-concurrency=1 --test-reporter=spec e2e/)
}

case "${1:-test}" in
  install) install ;;
  build) build ;;
  check) install; check ;;
  test) build; check ;;
  *) echo "usage: $0 install|build|check|test" >&2; exit 2 ;;
esac
