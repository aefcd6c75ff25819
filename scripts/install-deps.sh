#!/usr/bin/env bash
# Installs the Debian packages listed in scripts/packages.txt that are missing.
# Safe to run again: when everything is present it prints nothing and exits 0.
# A line "package | command" asks for the package only while no command of
# that name is on PATH: a tool brought by other means is not replaced.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

missing=()
while read -r pkg bar cmd rest; do
  case "$pkg" in ''|'#'*) continue ;; esac
  if [ -n "$bar" ]; then
    if [ "$bar" != "|" ] || [ -z "$cmd" ] || [ -n "$rest" ]; then
      echo "install-deps: packages.txt: cannot read the line \"$pkg $bar $cmd $rest\"" >&2
      exit 1
    fi
    if command -v "$cmd" >/dev/null; then continue; fi
  fi
  status=$(dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null || true)
  [ "$status" = "installed" ] || missing+=("$pkg")
done <"$here/packages.txt"
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
