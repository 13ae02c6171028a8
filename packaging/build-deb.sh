#!/usr/bin/env bash
# Builds the Debian package of conn_tally with dpkg-deb under fakeroot (no debhelper).
#
# Usage: packaging/build-deb.sh [BUILD_DIR [OUT_DIR]]
#   BUILD_DIR  CMake build directory (default: build). The conn_tally target is
#              configured (RelWithDebInfo) and built there unless CONN_TALLY_BIN is set.
#   OUT_DIR    where the .deb is written (default: BUILD_DIR).
# Environment:
#   CONN_TALLY_BIN  package this binary as it is, without building (tests use it).
#   BUILD_TYPE      CMake build type for a new build directory (default RelWithDebInfo).
#   SOURCE_DATE_EPOCH  time stamp of the packaged files (default: the changelog's date).
#   DEB_MAINTAINER  the Maintainer field (default: conn_tally developers <conn-tally@example.org>).
# The last line of output is the path of the package.
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
pkg_dir="$top/packaging"
build_dir=$(realpath -m "${1:-$top/build}")
out_dir=$(realpath -m "${2:-$build_dir}")

for tool in dpkg-deb fakeroot gzip strip; do
  command -v "$tool" >/dev/null || { echo "build-deb: $tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done

# -- the binary ---------------------------------------------------------------
if [ -n "${CONN_TALLY_BIN:-}" ]; then
  bin=$CONN_TALLY_BIN
else
  if [ ! -f "$build_dir/CMakeCache.txt" ]; then
    cmake -S "$top" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" \
      -DCONNTALLY_BUILD_TESTS=OFF -DCONNTALLY_BUILD_BENCH=OFF
  fi
  build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build_dir/CMakeCache.txt")
  case "$build_type" in
    RelWithDebInfo|Release) ;;
    *) echo "build-deb: warning: $build_dir is a '$build_type' build, not RelWithDebInfo" >&2 ;;
  esac
  cmake --build "$build_dir" --target conn_tally
  bin=$build_dir/conn_tally
fi
[ -x "$bin" ] || { echo "build-deb: no executable at $bin" >&2; exit 1; }

version=$(sed -n 's/^project(conn_tally VERSION \([0-9.]*\).*/\1/p' "$top/CMakeLists.txt")
[ -n "$version" ] || { echo "build-deb: no version in CMakeLists.txt" >&2; exit 1; }
arch=$(dpkg --print-architecture)
changelog_date=$(sed -n 's/^ -- .*>  //p' "$pkg_dir/debian/changelog" | head -n 1)
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(date -d "$changelog_date" +%s)}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/root
umask 022

# -- files ----------------------------------------------------------------------
install -d "$root/usr/bin" "$root/lib/systemd/system" "$root/etc/vexa-exporter" "$root/etc/default" \
  "$root/usr/share/man/man1" "$root/usr/share/bash-completion/completions" \
  "$root/usr/share/zsh/vendor-completions" "$root/usr/share/doc/conn-tally" "$root/DEBIAN"

install -m 0755 "$bin" "$root/usr/bin/conn_tally"
strip --strip-unneeded --remove-section=.comment --remove-section=.note "$root/usr/bin/conn_tally"
install -m 0644 "$pkg_dir/conn-tally.service" "$root/lib/systemd/system/conn-tally.service"
install -m 0644 "$pkg_dir/conn-tally.socket" "$root/lib/systemd/system/conn-tally.socket"
install -m 0644 "$pkg_dir/debian/conn-tally.default" "$root/etc/default/conn-tally"
install -m 0644 "$pkg_dir/conn-tally.yaml" "$root/etc/vexa-exporter/conn-tally.yaml"
# The drop-in examples (every network namespace, the eBPF source, both, listener health).
for dropin in all-netns ebpf ebpf-all-netns listeners; do
  install -D -m 0644 "$pkg_dir/conn-tally.service.d/$dropin.conf" \
    "$root/usr/share/doc/conn-tally/examples/$dropin.conf"
done

# The manual page and the completion scripts come from the binary itself, run under
# the name it is installed as (the scripts register their function for that name).
generate() {
  (cd "$work" && COLUMNS=80 exec -a conn_tally "$bin" "$@" 2>/dev/null)
}
generate --help-man | gzip -9n > "$root/usr/share/man/man1/conn_tally.1.gz"
generate --completion-script-bash > "$root/usr/share/bash-completion/completions/conn_tally"
# zsh's compinit finds this file by its #compdef line and autoloads it as _conn_tally.
generate --completion-script-zsh > "$root/usr/share/zsh/vendor-completions/_conn_tally"
for f in "$root/usr/share/bash-completion/completions/conn_tally" \
         "$root/usr/share/zsh/vendor-completions/_conn_tally"; do
  [ -s "$f" ] || { echo "build-deb: $bin wrote nothing for $(basename "$f")" >&2; exit 1; }
done
[ "$(zcat "$root/usr/share/man/man1/conn_tally.1.gz" | wc -c)" -gt 0 ] ||
  { echo "build-deb: $bin wrote no manual page" >&2; exit 1; }

install -m 0644 "$pkg_dir/debian/copyright" "$root/usr/share/doc/conn-tally/copyright"
gzip -9n < "$pkg_dir/debian/changelog" > "$root/usr/share/doc/conn-tally/changelog.gz"
install -m 0644 "$top/README.md" "$root/usr/share/doc/conn-tally/README.md"
chmod 0644 "$root"/usr/share/man/man1/* "$root"/usr/share/bash-completion/completions/* \
  "$root"/usr/share/zsh/vendor-completions/* "$root"/usr/share/doc/conn-tally/*
chmod 0755 "$root/usr/share/doc/conn-tally/examples"

# -- control area ---------------------------------------------------------------
# Run-time libraries from the binary's ELF dependencies (dpkg-shlibdeps wants a
# debian/control beside it), else a fixed list for Debian 12: what dpkg-shlibdeps gives
# there (test_packaging.py checks both against the libraries the binary links).
depends=""
if command -v dpkg-shlibdeps >/dev/null; then
  mkdir -p "$work/src/debian"
  printf 'Source: conn-tally\n\nPackage: conn-tally\nArchitecture: any\n' > "$work/src/debian/control"
  depends=$(cd "$work/src" && dpkg-shlibdeps -O -e"$root/usr/bin/conn_tally" 2>/dev/null |
            sed -n 's/^shlibs:Depends=//p')
fi
if [ -z "$depends" ]; then
  depends="libbpf1 (>= 1:0.1.0), libc6 (>= 2.34), libcrypt1 (>= 1:4.1.0), libfmt9 (>= 9.1.0+ds1), libgcc-s1 (>= 3.0), libisal2 (>= 2.16.0), libmnl0 (>= 1.0.3-4~), libprotobuf32 (>= 3.21.12), libssl3 (>= 3.0.0), libstdc++6 (>= 12), libyaml-0-2"
fi

installed_size=$(du -sk --exclude=DEBIAN "$root" | cut -f1)
sed -e "s|@VERSION@|$version|" -e "s|@ARCH@|$arch|" -e "s|@DEPENDS@|$depends|" \
    -e "s|@INSTALLED_SIZE@|$installed_size|" \
    -e "s|@MAINTAINER@|${DEB_MAINTAINER:-conn_tally developers <conn-tally@example.org>}|" \
    "$pkg_dir/debian/control.in" > "$root/DEBIAN/control"
printf '%s\n' /etc/vexa-exporter/conn-tally.yaml /etc/default/conn-tally > "$root/DEBIAN/conffiles"
install -m 0755 "$pkg_dir/debian/postinst" "$pkg_dir/debian/prerm" "$pkg_dir/debian/postrm" "$root/DEBIAN/"
# Checksums of the shipped files; dpkg keeps the conffile's own.
(cd "$root" && find . -path ./DEBIAN -prune -o -path ./etc -prune -o -type f -printf '%P\0' |
   LC_ALL=C sort -z | xargs -0 md5sum) > "$root/DEBIAN/md5sums"
chmod 0644 "$root/DEBIAN/control" "$root/DEBIAN/conffiles" "$root/DEBIAN/md5sums"
find "$root" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +

mkdir -p "$out_dir"
deb=$out_dir/conn-tally_${version}_${arch}.deb
fakeroot -- dpkg-deb -Zxz --build "$root" "$deb" >/dev/null
echo "$deb"
