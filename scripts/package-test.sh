#!/usr/bin/env bash
# The Debian package, tested the way a user gets it: a test package
# (package.sh --test-keys) built from a release build tree configured with
# the test keys, its fields and file list checked, its program's hardening,
# its copyright file and its command line; checked by lintian,
# desktop-file-validate and appstreamcli, installed with apt-get, started
# from /usr/bin/tolvek-node (app/tests/installed_node_test), updated to a
# higher version as far as the password prompt, then removed.
#
# First a change in ui/src must reach the package: the test adds a line to
# ui/src/main.tsx, builds a package and finds the changed page in its
# program, then puts the file back as it was (also when it fails) and builds
# the package it installs from the page as it is.
#
#   bash scripts/package-test.sh --configure-options
#       prints the CMake options that make a build tree packageable with the
#       test keys (a release build pinning the test snapshot signer key and
#       the test release key of app/tests/package/)
#   bash scripts/package-test.sh <build folder>
#       runs the test on a tree configured with those options; it builds
#       only what the test needs beyond the tree's own targets
#
# Installing a package needs root: as a plain user the test skips. It
# removes the package when it ends.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
keys="$root/app/tests/package"
test_signer_key=$(cat "$keys/test-snapshot-signer.pub")
test_release_key=$(sed -n 2p "$keys/test-release.pub")

if [ "${1:-}" = "--configure-options" ]; then
  echo "-DTOLVEK_RELEASE=ON -DTOLVEK_SNAPSHOT_SIGNER_KEYS=$test_signer_key -DTOLVEK_RELEASE_PUBLIC_KEY=$test_release_key"
  exit 0
fi
[ $# -eq 1 ] || { echo "usage: $0 <build folder> | --configure-options" >&2; exit 2; }
build=$(cd "$1" && pwd)
if [ "$(id -u)" != 0 ]; then
  echo "package test skipped: installing a package needs root"
  [ -z "${TOLVEK_SKIPPED:-}" ] || echo "Debian package test: installing a package needs root" >>"$TOLVEK_SKIPPED"
  exit 0
fi
fail() { echo "package test FAILED: $*" >&2; exit 1; }
pinned=$(sed -n 's/^TOLVEK_RELEASE_PUBLIC_KEY:[A-Z]*=//p' "$build/CMakeCache.txt")
[ "$pinned" = "$test_release_key" ] ||
  fail "$build does not pin the test release key; configure it with: $(bash "$0" --configure-options)"
if dpkg-query -W -f='${Status}' tolvek-node 2>/dev/null | grep -q "installed"; then
  fail "the package tolvek-node is already installed here; remove it first (apt-get remove tolvek-node)"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/tolvek-package-test.XXXXXX")
installed=0
page_source="$root/ui/src/main.tsx"
page_saved="$work/main.tsx.saved"
# The changed source goes back byte for byte; its new time makes the next
# build build the page again.
restore_page_source() {
  if [ -f "$page_saved" ]; then cat "$page_saved" >"$page_source" && rm -f "$page_saved"; fi
}
cleanup() {
  restore_page_source
  if [ "$installed" = 1 ]; then DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq tolvek-node >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# The script hashes of the page's scripts in ui/dist ("'sha256-...'", which
# the program's page policy names) and whether the program in the package
# <deb> holds each: the package embeds exactly the page in ui/dist.
embeds_current_page() {
  local deb=$1 into="$work/embedded-$RANDOM"
  dpkg-deb -x "$deb" "$into"
  python3 - "$into/usr/bin/tolvek-node" "$root/ui/dist" <<'PY'
import base64, hashlib, pathlib, sys
program = pathlib.Path(sys.argv[1]).read_bytes()
scripts = sorted(pathlib.Path(sys.argv[2]).rglob("*.js"))
assert scripts, "no script in ui/dist"
for script in scripts:
    source = "'sha256-%s'" % base64.b64encode(hashlib.sha256(script.read_bytes()).digest()).decode()
    assert source.encode() in program, "the packaged program does not hold %s (%s)" % (script.name, source)
PY
  local status=$?
  rm -rf "$into"
  return $status
}

echo "== [$(date +%T)] package: a change in ui/src reaches the package"
mark="package test $(date +%s%N)"
cp "$page_source" "$page_saved"
printf '\ndocument.documentElement.dataset.packageTest = "%s";\n' "$mark" >>"$page_source"
changed_deb=$(bash "$root/scripts/package.sh" --test-keys --build-dir "$build" --out "$work/changed")
grep -qF "$mark" "$root"/ui/dist/assets/*.js || fail "the page in ui/dist was not built again after a change in ui/src"
embeds_current_page "$changed_deb" || fail "the package built after a change in ui/src embeds an older page"
restore_page_source
rm -rf "$work/changed"

cmake --build "$build" --target installed_node_test tolvek-node-testhook -- -j"$(nproc)"

echo "== [$(date +%T)] package: build"
deb=$(bash "$root/scripts/package.sh" --test-keys --build-dir "$build" --out "$work")
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
# A test package's version says so.
package_version="$version~test"
[ "$(basename "$deb")" = "tolvek-node_${package_version}_amd64.deb" ] || fail "package named $(basename "$deb")"
! grep -qF "package test" "$root"/ui/dist/assets/*.js || fail "the page in ui/dist still holds the test's change"
embeds_current_page "$deb" || fail "the package embeds another page than the one in ui/dist"

echo "== [$(date +%T)] package: fields and files"
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = tolvek-node ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$package_version" ] || fail "Version: $(field Version)"
[ "$(field Architecture)" = amd64 ] || fail "Architecture: $(field Architecture)"
[ "$(field Recommends)" = pkexec ] || fail "Recommends: $(field Recommends)"
depends=$(field Depends)
for needed in libc6 libgtk-3-0 libwebkit2gtk-4.1-0 libsecret-1-0 libcurl4 libayatana-appindicator3-1; do
  case ", $depends," in *", $needed "*|*", $needed,"*) ;; *) fail "Depends lacks $needed: $depends" ;; esac
done
app_id=network.tolvek.Node
expected=$(cat <<EOF
./usr/bin/tolvek-node
./usr/share/applications/$app_id.desktop
./usr/share/doc/tolvek-node/changelog.gz
./usr/share/doc/tolvek-node/copyright
./usr/share/icons/hicolor/128x128/apps/$app_id.png
./usr/share/icons/hicolor/128x128@2/apps/$app_id.png
./usr/share/icons/hicolor/16x16/apps/$app_id.png
./usr/share/icons/hicolor/24x24/apps/$app_id.png
./usr/share/icons/hicolor/256x256/apps/$app_id.png
./usr/share/icons/hicolor/32x32/apps/$app_id.png
./usr/share/icons/hicolor/48x48/apps/$app_id.png
./usr/share/icons/hicolor/512x512/apps/$app_id.png
./usr/share/icons/hicolor/64x64/apps/$app_id.png
./usr/share/lintian/overrides/tolvek-node
./usr/share/man/man1/tolvek-node.1.gz
./usr/share/metainfo/$app_id.metainfo.xml
EOF
)
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sort)
[ "$files" = "$expected" ] || fail "file list differs:$(diff <(echo "$expected") <(echo "$files") || true)"
[ -z "$(dpkg-deb -c "$deb" | awk '$2 != "root/root"')" ] || fail "files not owned by root"
mkdir "$work/extract"
dpkg-deb -x "$deb" "$work/extract"
for size in 16 24 32 48 64 128 256 512; do
  dir=${size}x${size}
  python3 - "$work/extract/usr/share/icons/hicolor/$dir/apps/$app_id.png" "$size" <<'EOF' || fail "icon $dir"
# An 8-bit RGBA PNG of the size its folder names, showing the window icon:
# transparent corners, the brand-blue mark in the middle on near-black.
import struct, sys, zlib
data = open(sys.argv[1], "rb").read()
size = int(sys.argv[2])
assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
chunks, at = {}, 8
while at < len(data):
    length, kind = struct.unpack(">I4s", data[at:at + 8])
    chunks[kind] = chunks.get(kind, b"") + data[at + 8:at + 8 + length]
    at += 12 + length
width, height, depth, colour = struct.unpack(">IIBB", chunks[b"IHDR"][:10])
assert (width, height, depth, colour) == (size, size, 8, 6), (width, height, depth, colour)
raw = zlib.decompress(chunks[b"IDAT"])
row = 1 + 4 * size
assert all(raw[y * row] == 0 for y in range(size)), "a filtered row"
def pixel(x, y):
    return tuple(raw[y * row + 1 + 4 * x:y * row + 5 + 4 * x])
assert pixel(0, 0)[3] == 0 and pixel(size - 1, size - 1)[3] == 0, "corners not transparent"
# At 16 pixels the mark's stem is narrower than a pixel and its colour blends.
assert size < 24 or pixel(size // 2, size // 2) == (0x00, 0x90, 0xDF, 255), "centre %r" % (pixel(size // 2, size // 2),)
assert pixel(size // 4, size // 2) == (0x07, 0x08, 0x0A, 255), "ground %r" % (pixel(size // 4, size // 2),)
EOF
done
[ "$(readelf -S "$work/extract/usr/bin/tolvek-node" | grep -c '\.symtab')" = 0 ] || fail "the program is not stripped"

echo "== [$(date +%T)] package: hardening, copyright"
# Debian's hardening: a position-independent executable, bound at start with
# read-only relocations, with the stack protector and fortified calls.
program="$work/extract/usr/bin/tolvek-node"
readelf -hW "$program" | grep -Eq 'Type: +DYN' || fail "the program is not position-independent (ELF type)"
dynamic=$(readelf -dW "$program")
grep -Eq 'FLAGS_1\).*\bPIE\b' <<<"$dynamic" || fail "the program is not marked PIE"
grep -Eq '\(FLAGS\).*\bBIND_NOW\b|FLAGS_1\).*\bNOW\b' <<<"$dynamic" || fail "the program is not bound at start (BIND_NOW)"
readelf -lW "$program" | grep -q 'GNU_RELRO' || fail "the program has no read-only relocations (GNU_RELRO)"
imports=$(readelf --dyn-syms -W "$program" | awk '$7 == "UND" {print $8}' | sed 's/@.*//' | sort -u)
grep -qx '__stack_chk_fail' <<<"$imports" || fail "the program is built without the stack protector"
fortified=$(grep -E '^__[a-z0-9_]+_chk$' <<<"$imports" | grep -vx '__stack_chk_fail' | tr '\n' ' ' || true)
[ -n "$fortified" ] || fail "the program calls no fortified function (_FORTIFY_SOURCE)"
echo "fortified calls: $fortified"
python3 "$root/app/tests/package/copyright_check.py" "$work/extract/usr/share/doc/tolvek-node/copyright" \
  "$root/ui/package-lock.json" "$root/ui/dist" || fail "the copyright file"

echo "== [$(date +%T)] package: desktop-file-validate, appstreamcli, lintian"
desktop-file-validate "$work/extract/usr/share/applications/$app_id.desktop" || fail "desktop entry"
if command -v appstreamcli >/dev/null; then
  appstreamcli validate --no-net --explain "$work/extract/usr/share/metainfo/$app_id.metainfo.xml" || fail "metainfo"
else
  echo "appstreamcli is not installed: the metainfo is not validated"
fi
lintian_report=$(lintian --fail-on error "$deb") || { echo "$lintian_report"; fail "lintian reports an error"; }
[ -z "$lintian_report" ] || echo "$lintian_report"
! grep -q 'hardening-' <<<"$lintian_report" || fail "lintian finds the program not hardened"

echo "== [$(date +%T)] package: a higher version, signed with the test release key"
next=$(echo "$version" | awk -F. '{printf "%d.%d.%d", $1, $2, $3 + 1}')
next_deb="$work/release/tolvek-node_${next}_amd64.deb"
mkdir -p "$work/release"
dpkg-deb -R "$deb" "$work/next"
sed -i "s/^Version: .*/Version: $next/" "$work/next/DEBIAN/control"
dpkg-deb --root-owner-group -Zxz --build "$work/next" "$next_deb" >/dev/null
minisign -S -s "$keys/test-release.key" -m "$next_deb" -x "$next_deb.minisig" \
  -t "$(printf 'file:%s\tversion:%s\tplatform:linux-x64-deb' "$(basename "$next_deb")" "$next")" >/dev/null

echo "== [$(date +%T)] package: apt-get install"
installed=1
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$deb" >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log"; fail "apt-get install"; }
dpkg-query -L tolvek-node | sort >"$work/installed-paths"
grep -qx /usr/bin/tolvek-node "$work/installed-paths" || fail "/usr/bin/tolvek-node is not listed by dpkg"

# The installed program's command line, without a display; its manual page
# lists the same options.
gzip -dc /usr/share/man/man1/tolvek-node.1.gz >"$work/tolvek-node.1"
python3 "$root/app/tests/command_line_test.py" /usr/bin/tolvek-node "$work/tolvek-node.1" "$version" ||
  fail "the installed program's command line"

home="$work/home"
mkdir -p "$home"
run_installed() {
  (cd "$build" && TOLVEK_TEST_HOME="$home" TOLVEK_UPDATE_PACKAGE="$next_deb" TOLVEK_UPDATE_VERSION="$next" \
    bash "$root/scripts/test-env.sh" "$build/app/tests/installed_node_test" --gtest_brief=1 --gtest_filter="$1") ||
    fail "installed_node_test $1"
}
echo "== [$(date +%T)] package: the installed program"
run_installed 'InstalledNode.FromThePackage*'
# The same program with the test command socket at the package's path: the
# update state and the start-at-login entry read from outside.
install -m 0755 "$build/app/tolvek-node-testhook" /usr/bin/tolvek-node
run_installed 'InstalledNode.TestHook*'

echo "== [$(date +%T)] package: apt-get remove"
(cd "$home" && find . -print0 | sort -z | xargs -0 -r stat -c '%n %s %Y %a' ) >"$work/home-before"
[ -d "$home/.config/tolvek-node" ] || fail "the node wrote no configuration folder"
DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq tolvek-node >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log"; fail "apt-get remove"; }
installed=0
while read -r path; do
  # Folders the package shares with others stay.
  [ -d "$path" ] && [ ! -L "$path" ] && continue
  [ ! -e "$path" ] && [ ! -L "$path" ] || fail "$path is left after apt-get remove"
done <"$work/installed-paths"
for leftover in /usr/bin/tolvek-node /usr/share/doc/tolvek-node /usr/share/applications/$app_id.desktop \
                /usr/share/metainfo/$app_id.metainfo.xml; do
  [ ! -e "$leftover" ] || fail "$leftover is left after apt-get remove"
done
(cd "$home" && find . -print0 | sort -z | xargs -0 -r stat -c '%n %s %Y %a' ) >"$work/home-after"
cmp -s "$work/home-before" "$work/home-after" ||
  fail "apt-get remove changed the user's folders:$(diff "$work/home-before" "$work/home-after" || true)"
echo "== [$(date +%T)] package: passed"
