#!/usr/bin/env bash
# What a new user does on a fresh Debian 12, tried in a minimal Debian 12 root
# made here with debootstrap (bookworm with its updates and security suites,
# the sources a stock install has, and no other): the tree's tracked files are
# copied in, scripts/install-deps.sh runs as root, then a plain user builds the
# page policy the browser tests check against and runs `scripts/ui.sh test`
# (npm ci from the lock file, the production build, the unit tests, and the
# browser tests in Debian's Chromium).
#
#   bash scripts/fresh-debian-test.sh      (as root; as a plain user it skips)
#
# Downloads are kept in $TOLVEK_FRESH_CACHE (default
# /var/cache/tolvek-fresh-debian, outside the clone): debootstrap's packages
# and apt's. It passes with an empty cache too; only the time differs. One run
# at a time uses the cache (a lock), and packages no longer in the archive are
# dropped from it after each run.
#
# Everything it makes is removed when it ends, whether it passed, failed or was
# stopped: it runs in a mount namespace of its own and the root is a tmpfs in
# it, so the root and its mounts go with the namespace even when it is killed,
# and its trap ends what still runs in the root and removes its folder.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cache=${TOLVEK_FRESH_CACHE:-/var/cache/tolvek-fresh-debian}
mirror=http://deb.debian.org/debian
security=http://deb.debian.org/debian-security
user=builder

say() { echo "== [$(date +%T)] fresh Debian 12: $*"; }

if [ "$(id -u)" != 0 ]; then
  echo "fresh Debian 12 test skipped: making a Debian root needs root"
  if [ -n "${TOLVEK_SKIPPED:-}" ]; then
    echo "fresh Debian 12 test: making a Debian root needs root" >>"$TOLVEK_SKIPPED"
  fi
  exit 0
fi
if [ -z "${TOLVEK_FRESH_NAMESPACE:-}" ]; then
  TOLVEK_FRESH_NAMESPACE=1 exec unshare --mount --propagation private bash "${BASH_SOURCE[0]}" "$@"
fi

mkdir -p "$cache/debootstrap" "$cache/archives/partial"
exec 9>"$cache/lock"
if ! flock -n 9; then
  say "waiting for another run that uses $cache"
  flock 9
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/tolvek-fresh-debian.XXXXXX")
target=$work/root
mkdir "$target"
# The root lives in memory (about 3 GB once everything is installed): no
# disk writes to wait for while over a thousand packages unpack, and nothing
# to delete afterwards; it goes with the namespace however the run ends.
mount -t tmpfs -o size=6g,mode=755 tolvek-fresh-debian "$target"

# Ends every process whose root is the Debian root (a daemon a package
# started, a browser left behind), unmounts what is mounted in it, deepest
# first, and removes it.
cleanup() {
  local status=$? pid mnt
  trap - EXIT INT TERM HUP
  for pid in /proc/[0-9]*; do
    [ "$(readlink "$pid/root" 2>/dev/null)" = "$target" ] && kill -KILL "${pid#/proc/}" 2>/dev/null || true
  done
  while read -r mnt; do
    umount -l "$mnt" 2>/dev/null || true
  done < <(awk -v t="$target" '$2 == t || index($2, t "/") == 1 { print $2 }' /proc/self/mounts | sort -r)
  rm -rf --one-file-system "$work"
  if [ "$status" != 0 ]; then say "failed ($status); its root was removed"; fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

in_root() { chroot "$target" env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"; }

say "debootstrap --variant=minbase bookworm"
debootstrap --variant=minbase --cache-dir="$cache/debootstrap" bookworm "$target" "$mirror" \
  >"$work/debootstrap.log" 2>&1 || { tail -30 "$work/debootstrap.log"; exit 1; }

cat >"$target/etc/apt/sources.list" <<EOF
deb $mirror bookworm main
deb $mirror bookworm-updates main
deb $security bookworm-security main
EOF
# The way out this machine has: its name server, its proxy settings, and the
# certificate authorities it trusts (a network that inspects TLS has one of its
# own, and the npm registry is reached over HTTPS), handed to Node.js as
# NODE_EXTRA_CA_CERTS. They belong to the network, not to the system tried.
cp /etc/resolv.conf "$target/etc/resolv.conf"
extra_ca=()
host_ca=${NODE_EXTRA_CA_CERTS:-/etc/ssl/certs/ca-certificates.crt}
if [ -f "$host_ca" ]; then
  cp "$host_ca" "$target/etc/host-extra-ca.crt"
  extra_ca=(NODE_EXTRA_CA_CERTS=/etc/host-extra-ca.crt)
fi
proxy=()
for var in http_proxy https_proxy no_proxy HTTP_PROXY HTTPS_PROXY NO_PROXY; do
  if [ -n "${!var:-}" ]; then proxy+=("$var=${!var}"); fi
done
# A throw-away root: dpkg need not flush every file to disk (most of the
# install's time otherwise), and packages start no services in it.
echo force-unsafe-io >"$target/etc/dpkg/dpkg.cfg.d/tolvek-unsafe-io"
printf '#!/bin/sh\nexit 101\n' >"$target/usr/sbin/policy-rc.d"
chmod 755 "$target/usr/sbin/policy-rc.d"

mount -t proc proc "$target/proc"
mount -t tmpfs -o mode=1777,size=1g shm "$target/dev/shm"
mount -t devpts -o newinstance,ptmxmode=0666,mode=620 devpts "$target/dev/pts"
mount --bind "$cache/archives" "$target/var/cache/apt/archives"

# The tree as a clone holds it: the tracked files, with what the working
# tree has in them (no node_modules, no build folders).
in_root useradd --create-home --shell /bin/bash "$user"
home=/home/$user
mkdir "$target$home/tolvek"
git -C "$root" ls-files -z | (cd "$root" && tar --null --ignore-failed-read -T - -cf -) | tar -xf - -C "$target$home/tolvek"
in_root chown -R "$user:$user" "$home/tolvek"

say "scripts/install-deps.sh (root)"
in_root "${proxy[@]}" bash "$home/tolvek/scripts/install-deps.sh"
in_root apt-get autoclean -qq >/dev/null

say "page policy and scripts/ui.sh test ($user)"
# The browser tests check the page under the policy the program sends, which
# the program's build writes; the program itself is not built here.
as_user() {
  chroot --userspec="$user:$user" "$target" env -i HOME="$home" USER="$user" LANG=C.UTF-8 \
    PATH=/usr/local/bin:/usr/bin:/bin "${extra_ca[@]}" "${proxy[@]}" "$@"
}
as_user bash -c "cd ~/tolvek && node -v && npm -v && chromium --version &&
  cmake -S . -B build/fresh -G Ninja -DTOLVEK_TESTS=OFF -DTOLVEK_BENCH=OFF -DTOLVEK_UI_BUILD=OFF >/dev/null &&
  cmake --build build/fresh --target tolvek_page_policy_text >/dev/null &&
  TOLVEK_PAGE_POLICY=\$PWD/build/fresh/app/page-policy.txt bash scripts/ui.sh test"
say "passed"
