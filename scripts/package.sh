#!/usr/bin/env bash
# Builds the Debian package tolvek-node_<version>_amd64.deb of the desktop node
# with Debian's own tools (dpkg-shlibdeps, dpkg-deb).
#
#   bash scripts/package.sh [--build-dir DIR] [--out DIR] [cmake options...]
#
# A package is a release build: it embeds the built front end and pins the
# market-snapshot signer key and the release-signing key, so configure needs
# both, as -D options or in the environment:
#   TOLVEK_SNAPSHOT_SIGNER_KEYS   64 lowercase hexadecimal characters
#   TOLVEK_RELEASE_PUBLIC_KEY     the releases' minisign public key
# Without --build-dir the program is built in build/package (only the program
# and its icon set); with it, an existing tree configured with
# -DTOLVEK_RELEASE=ON is used as it is (the tests package their own tree, built
# with test keys). The version is the program's own (the project version the
# package record is built from). The package goes to --out (default: the
# build folder); its path is the last line printed.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=""
out=""
cmake_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    *) cmake_args+=("$1"); shift ;;
  esac
done

for tool in dpkg-deb dpkg-shlibdeps strip; do
  command -v "$tool" >/dev/null || { echo "package: $tool is missing (bash scripts/install-deps.sh installs it)" >&2; exit 1; }
done

cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }

if [ -z "$build" ]; then
  build="$root/build/package"
  [ -n "${TOLVEK_SNAPSHOT_SIGNER_KEYS:-}" ] && cmake_args+=("-DTOLVEK_SNAPSHOT_SIGNER_KEYS=$TOLVEK_SNAPSHOT_SIGNER_KEYS")
  [ -n "${TOLVEK_RELEASE_PUBLIC_KEY:-}" ] && cmake_args+=("-DTOLVEK_RELEASE_PUBLIC_KEY=$TOLVEK_RELEASE_PUBLIC_KEY")
  # Configure refuses a tree without both keys or without the built front end
  # (it builds the front end itself when Node.js is present).
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
    -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" -DTOLVEK_RELEASE=ON -DTOLVEK_TESTS=OFF -DTOLVEK_BENCH=OFF "${cmake_args[@]}" >/dev/null
elif [ ${#cmake_args[@]} -gt 0 ]; then
  echo "package: cmake options go with a new build folder, not with --build-dir" >&2; exit 2
fi
[ -f "$build/CMakeCache.txt" ] || { echo "package: $build is not a configured build folder" >&2; exit 1; }
case "$(cache_value TOLVEK_RELEASE)" in
  ON|TRUE|1|YES) ;;
  *) echo "package: $build is not a release build (configure it with -DTOLVEK_RELEASE=ON and the pinned keys)" >&2; exit 1 ;;
esac
cmake --build "$build" --target tolvek-node tolvek_icon_set -- -j"$(nproc)"

version=$(cache_value CMAKE_PROJECT_VERSION)
# The product website's host, from the one table the program and the page read.
site_host=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["host"])' "$root/ui/src/product.json")
[ -n "$version" ] && [ -n "$site_host" ] || { echo "package: cannot read the version or the product site host" >&2; exit 1; }
out=${out:-$build}
mkdir -p "$out"
out=$(cd "$out" && pwd)
deb="$out/tolvek-node_${version}_amd64.deb"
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
  printf 'tolvek-node (%s) stable; urgency=medium\n\n  * Tolvek Node %s.\n\n' "$version" "$version"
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
fill "$packaging/control.in" | sed -e "s|@DEPENDS@|$depends|" -e "s|@INSTALLED_SIZE@|$size|" >"$pkg/DEBIAN/control"
(cd "$pkg" && find usr -type f -print0 | sort -z | xargs -0 md5sum >DEBIAN/md5sums)
chmod 0644 "$pkg/DEBIAN/control" "$pkg/DEBIAN/md5sums"
find "$pkg" -type d -exec chmod 0755 {} +

dpkg-deb --root-owner-group -Zxz --build "$pkg" "$deb" >/dev/null
echo "$deb"
