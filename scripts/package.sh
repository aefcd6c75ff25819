#!/usr/bin/env bash
# Builds the Debian package tolvek-node_<version>_amd64.deb of the desktop node
# with Debian's own tools (dpkg-shlibdeps, dpkg-deb).
#
#   bash scripts/package.sh [--test-keys] [--build-dir DIR] [--out DIR] [cmake options...]
#
# A package is a release build, hardened with Debian's flags: it embeds the
# front end, built from its current sources, and pins the market-snapshot
# signer key and the release-signing key. A package for users needs both
# keys, given on every run in the environment (or as -D options):
#   TOLVEK_SNAPSHOT_SIGNER_KEYS   64 lowercase hexadecimal characters
#   TOLVEK_RELEASE_PUBLIC_KEY     the releases' minisign public key
# Keys a folder was configured with before are never taken again unless
# given again: a run without them stops.
#
# --test-keys builds a test package instead, pinned to the tree's own test
# keys (app/tests/package/; the test release secret key is in the tree, so
# such a package takes updates anyone can sign). Its version says so
# ("<version>~test"). Without --test-keys a tree pinned to the test keys is
# refused, and a tree that pins one real and one test key is refused always.
#
# Without --build-dir the program is built in build/package (build/package-test
# with --test-keys; only the program and its icon set); with it, an existing
# release tree is packed with the keys it pins (keys given as well must be
# those; the tests pack their own tree, built with the test keys). Both
# pinned keys are printed with their fingerprints (SHA-256 of the key's 32
# bytes; the minisign key id too). The package goes to --out (default: the
# build folder); its path is the only line on standard output (what the
# build prints goes to standard error).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=""
out=""
test_keys=false
cmake_args=()
signer_key=${TOLVEK_SNAPSHOT_SIGNER_KEYS:-}
release_key=${TOLVEK_RELEASE_PUBLIC_KEY:-}
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --test-keys) test_keys=true; shift ;;
    -DTOLVEK_SNAPSHOT_SIGNER_KEYS=*|-DTOLVEK_SNAPSHOT_SIGNER_KEYS:*=*) signer_key=${1#*=}; shift ;;
    -DTOLVEK_RELEASE_PUBLIC_KEY=*|-DTOLVEK_RELEASE_PUBLIC_KEY:*=*) release_key=${1#*=}; shift ;;
    *) cmake_args+=("$1"); shift ;;
  esac
done
fail() { echo "package: $*" >&2; exit 1; }

for tool in dpkg-deb dpkg-shlibdeps strip python3; do
  command -v "$tool" >/dev/null || fail "$tool is missing (bash scripts/install-deps.sh installs it)"
done

cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
test_signer_key=$(cat "$root/app/tests/package/test-snapshot-signer.pub")
test_release_key=$(sed -n 2p "$root/app/tests/package/test-release.pub")

# The keys the package pins: given on this run for a new build folder, the
# tree's test keys with --test-keys, or those an existing tree (--build-dir)
# pins. They are checked and shown before anything is configured or built.
configure=false
if [ -z "$build" ]; then
  configure=true
  if $test_keys; then
    build="$root/build/package-test"
    { [ -z "$signer_key" ] || [ "$signer_key" = "$test_signer_key" ]; } &&
      { [ -z "$release_key" ] || [ "$release_key" = "$test_release_key" ]; } ||
      fail "--test-keys pins the tree's test keys, but other keys are given (TOLVEK_SNAPSHOT_SIGNER_KEYS or" \
           "TOLVEK_RELEASE_PUBLIC_KEY): leave them out for a test package, or leave out --test-keys"
    signer_key=$test_signer_key
    release_key=$test_release_key
  else
    build="$root/build/package"
    [ -n "$signer_key" ] && [ -n "$release_key" ] ||
      fail "a package pins the network's snapshot signer key and the release-signing key: give both on every run," \
           "TOLVEK_SNAPSHOT_SIGNER_KEYS=<64 hex> TOLVEK_RELEASE_PUBLIC_KEY=<minisign public key> bash scripts/package.sh" \
           "(keys given before are not taken again); for a test package with the tree's test keys:" \
           "bash scripts/package.sh --test-keys"
  fi
else
  if [ ${#cmake_args[@]} -gt 0 ]; then
    echo "package: cmake options go with a new build folder, not with --build-dir" >&2
    exit 2
  fi
  [ -f "$build/CMakeCache.txt" ] || fail "$build is not a configured build folder"
  # Keys given as well must be the ones the tree pins.
  for pair in "TOLVEK_SNAPSHOT_SIGNER_KEYS:$signer_key" "TOLVEK_RELEASE_PUBLIC_KEY:$release_key"; do
    name=${pair%%:*}
    given=${pair#*:}
    [ -z "$given" ] || [ "$given" = "$(cache_value "$name")" ] ||
      fail "$build pins another $name than the one given; it packs the keys its tree pins"
  done
  signer_key=$(cache_value TOLVEK_SNAPSHOT_SIGNER_KEYS)
  release_key=$(cache_value TOLVEK_RELEASE_PUBLIC_KEY)
fi

# Both keys with their fingerprints (SHA-256 of the key's 32 bytes), the
# release key with its minisign key id too.
python3 - "$signer_key" "$release_key" <<'PY' || exit 1
import base64, binascii, hashlib, re, sys
signer, release = sys.argv[1], sys.argv[2]
if not re.fullmatch(r"[0-9a-f]{64}", signer):
    sys.exit("package: the snapshot signer key must be 64 lowercase hexadecimal characters, got %r" % signer)
try:
    blob = base64.b64decode(release, validate=True)
except binascii.Error:
    blob = b""
if len(blob) != 42 or blob[:2] != b"Ed":
    sys.exit("package: the release key must be a minisign Ed25519 public key (56 Base64 characters), got %r" % release)
print("package: snapshot signer key %s, fingerprint SHA256:%s"
      % (signer, hashlib.sha256(bytes.fromhex(signer)).hexdigest()), file=sys.stderr)
print("package: release key %s, minisign key id %s, fingerprint SHA256:%s"
      % (release, blob[2:10][::-1].hex().upper(), hashlib.sha256(blob[10:]).hexdigest()), file=sys.stderr)
PY
# The test keys only in a test package, and never beside a real key.
signer_is_test=false
release_is_test=false
[ "$signer_key" = "$test_signer_key" ] && signer_is_test=true
[ "$release_key" = "$test_release_key" ] && release_is_test=true
if [ "$signer_is_test" != "$release_is_test" ]; then
  if $signer_is_test; then which="snapshot signer key"; else which="release key"; fi
  fail "refused: the tree's test $which beside a real key. A package pins two real keys, or with --test-keys" \
       "both test keys"
fi
if $signer_is_test && ! $test_keys; then
  fail "refused: these are the tree's test keys (app/tests/package/), whose release secret key is in the tree, so" \
       "a package pinned to them takes updates anyone can sign. Give the real keys, or ask for a test package with" \
       "--test-keys"
fi
if $test_keys && ! $signer_is_test; then
  fail "--test-keys asks for a test package, but $build pins real keys"
fi
if $test_keys; then echo "package: a TEST package, pinned to the tree's test keys" >&2; fi

if $configure; then
  # Configure checks both keys again and refuses a tree without the front
  # end (which the build builds when Node.js is present).
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
    -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" -DTOLVEK_RELEASE=ON -DTOLVEK_HARDENING=ON -DTOLVEK_TESTS=OFF \
    -DTOLVEK_BENCH=OFF "-DTOLVEK_SNAPSHOT_SIGNER_KEYS=$signer_key" "-DTOLVEK_RELEASE_PUBLIC_KEY=$release_key" \
    "${cmake_args[@]}" >/dev/null
fi
case "$(cache_value TOLVEK_RELEASE)" in
  ON|TRUE|1|YES) ;;
  *) fail "$build is not a release build (configure it with -DTOLVEK_RELEASE=ON and the pinned keys)" ;;
esac
case "$(cache_value TOLVEK_HARDENING)" in
  ON|TRUE|1|YES) ;;
  *) fail "$build is not built with Debian's hardening flags (configure it with -DTOLVEK_HARDENING=ON)" ;;
esac

cmake --build "$build" --target tolvek-node tolvek_icon_set -- -j"$(nproc)" >&2

version=$(cache_value CMAKE_PROJECT_VERSION)
# A test package's version says so, and sorts below the release's own; the
# program, its manual page and its metadata keep the program's version.
package_version=$version
if $test_keys; then package_version="$version~test"; fi
# The product website's host, from the one table the program and the page read.
site_host=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["host"])' "$root/ui/src/product.json")
[ -n "$version" ] && [ -n "$site_host" ] || { echo "package: cannot read the version or the product site host" >&2; exit 1; }
out=${out:-$build}
mkdir -p "$out"
out=$(cd "$out" && pwd)
deb="$out/tolvek-node_${package_version}_amd64.deb"
app_id=network.tolvek.Node
packaging="$root/app/packaging"

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
pkg="$stage/pkg"
install -d -m 0755 "$pkg/DEBIAN" "$pkg/usr/bin" "$pkg/usr/share/applications" "$pkg/usr/share/metainfo" \
  "$pkg/usr/share/doc/tolvek-node" "$pkg/usr/share/man/man1" "$pkg/usr/share/lintian/overrides"
install -m 0755 "$build/app/tolvek-node" "$pkg/usr/bin/tolvek-node"
strip --strip-unneeded --remove-section=.comment --remove-section=.note "$pkg/usr/bin/tolvek-node"
install -m 0644 "$packaging/$app_id.desktop" "$pkg/usr/share/applications/$app_id.desktop"

# The icon set, each picture in the hicolor theme at its size.
icons="$build/app/icons"
for pair in 16x16:16x16 24x24:24x24 32x32:32x32 48x48:48x48 64x64:64x64 128x128:128x128 128x128@2x:128x128@2 \
            256x256:256x256 icon:512x512; do
  install -D -m 0644 "$icons/${pair%%:*}.png" "$pkg/usr/share/icons/hicolor/${pair#*:}/apps/$app_id.png"
done

fill() {
  sed -e "s|@VERSION@|$version|g" -e "s|@SITE_HOST@|$site_host|g" -e "s|@DATE@|$(date -u +%F)|g" "$1"
}
fill "$packaging/$app_id.metainfo.xml" >"$pkg/usr/share/metainfo/$app_id.metainfo.xml"
fill "$packaging/copyright" >"$pkg/usr/share/doc/tolvek-node/copyright"
{
  printf 'tolvek-node (%s) stable; urgency=medium\n\n  * Tolvek Node %s.\n\n' "$package_version" "$package_version"
  printf ' -- Tolvek <node@%s>  %s\n' "$site_host" "$(date -u -R)"
} | gzip -9n >"$pkg/usr/share/doc/tolvek-node/changelog.gz"
fill "$packaging/tolvek-node.1" | gzip -9n >"$pkg/usr/share/man/man1/tolvek-node.1.gz"
install -m 0644 "$packaging/lintian-overrides" "$pkg/usr/share/lintian/overrides/tolvek-node"
chmod 0644 "$pkg/usr/share/metainfo/$app_id.metainfo.xml" "$pkg/usr/share/doc/tolvek-node/copyright" \
  "$pkg/usr/share/doc/tolvek-node/changelog.gz" "$pkg/usr/share/man/man1/tolvek-node.1.gz"

# Dependencies: the libraries the program links (dpkg-shlibdeps), plus the
# indicator library the tray loads at run time. WebKitGTK's helper programs
# come with its library's package.
mkdir -p "$stage/src/debian"
printf 'Source: tolvek-node\n\nPackage: tolvek-node\nArchitecture: amd64\n' >"$stage/src/debian/control"
shlibs=$(cd "$stage/src" && dpkg-shlibdeps -O "$pkg/usr/bin/tolvek-node" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')
[ -n "$shlibs" ] || { echo "package: dpkg-shlibdeps found no dependencies" >&2; exit 1; }
depends="$shlibs, libayatana-appindicator3-1"
size=$(du -k -s --exclude=DEBIAN "$pkg" | cut -f1)
fill "$packaging/control.in" | sed -e "s|^Version: .*|Version: $package_version|" -e "s|@DEPENDS@|$depends|" -e "s|@INSTALLED_SIZE@|$size|" >"$pkg/DEBIAN/control"
(cd "$pkg" && find usr -type f -print0 | sort -z | xargs -0 md5sum >DEBIAN/md5sums)
chmod 0644 "$pkg/DEBIAN/control" "$pkg/DEBIAN/md5sums"
find "$pkg" -type d -exec chmod 0755 {} +

dpkg-deb --root-owner-group -Zxz --build "$pkg" "$deb" >/dev/null
echo "$deb"
