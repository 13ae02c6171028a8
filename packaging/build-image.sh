#!/usr/bin/env bash
# Builds conn_tally's container image with podman: localhost/conn-tally:<version>.
#
# Usage: packaging/build-image.sh [BUILD_DIR]
#   BUILD_DIR  CMake build directory (default: build). The conn_tally target is
#              configured (RelWithDebInfo) and built there unless CONN_TALLY_BIN is set.
# Environment:
#   CONN_TALLY_BIN  put this binary in the image as it is, without building (tests use it).
#   IMAGE           the image name (default: conn-tally:<project version>).
# The daemon is built here, not in the container build: the image takes the stripped
# binary and the shared libraries ldd finds for it, so it follows whatever the binary
# links. Base images named by packaging/Containerfile (none today: it starts from
# scratch) that are neither present nor pullable are bootstrapped from Debian's archive
# with mmdebstrap when they are Debian images (debian:<release>[-slim]).
# The last line of output is the image's name.
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
pkg_dir="$top/packaging"
containerfile=$pkg_dir/Containerfile
build_dir=$(realpath -m "${1:-$top/build}")

for tool in podman ldd strip; do
  command -v "$tool" >/dev/null || { echo "build-image: $tool is missing (scripts/install-deps.sh image)" >&2; exit 1; }
done

version=$(sed -n 's/^project(conn_tally VERSION \([0-9.]*\).*/\1/p' "$top/CMakeLists.txt")
[ -n "$version" ] || { echo "build-image: no version in CMakeLists.txt" >&2; exit 1; }
image=${IMAGE:-conn-tally:$version}

# -- base images ----------------------------------------------------------------
# Debian's code name for a release number.
codename() {
  case "$1" in
    11) echo bullseye ;; 12) echo bookworm ;; 13) echo trixie ;; *) return 1 ;;
  esac
}

ensure_base() {
  local name=$1 tarball release
  podman image exists "$name" && return 0
  podman pull -q "$name" >/dev/null 2>&1 && return 0
  release=${name#debian:}
  release=$(codename "${release%-slim}") || {
    echo "build-image: base image $name is missing and cannot be pulled" >&2; return 1; }
  command -v mmdebstrap >/dev/null || {
    echo "build-image: mmdebstrap is missing (scripts/install-deps.sh image)" >&2; return 1; }
  echo "build-image: $name is missing and cannot be pulled; bootstrapping it from Debian's archive ($release, minbase)" >&2
  tarball=$(mktemp --suffix=.tar)
  mmdebstrap --quiet --variant=minbase "$release" "$tarball"
  podman import -q "$tarball" "$name" >/dev/null
  rm -f "$tarball"
}

stages=()
while read -r base as stage; do
  if [ "$base" != scratch ] && [[ " ${stages[*]} " != *" $base "* ]]; then ensure_base "$base"; fi
  [ "${as,,}" = as ] && stages+=("$stage")
done < <(sed -n 's/^FROM[[:space:]]\+\(--platform=[^[:space:]]*[[:space:]]\+\)\?//Ip' "$containerfile")

# -- the binary -----------------------------------------------------------------
if [ -n "${CONN_TALLY_BIN:-}" ]; then
  bin=$CONN_TALLY_BIN
else
  if [ ! -f "$build_dir/CMakeCache.txt" ]; then
    cmake -S "$top" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}"
  fi
  cmake --build "$build_dir" --target conn_tally >&2
  bin=$build_dir/conn_tally
fi
[ -x "$bin" ] || { echo "build-image: no executable at $bin" >&2; exit 1; }

# -- the build context: image-root/ is the image's whole file system --------------
context=$(mktemp -d)
trap 'rm -rf "$context"' EXIT
root=$context/image-root
umask 022
install -d "$root/usr/bin" "$root/etc/vexa-exporter"
install -m 0755 "$bin" "$root/usr/bin/conn_tally"
strip --strip-unneeded --remove-section=.comment --remove-section=.note "$root/usr/bin/conn_tally"
install -m 0644 "$pkg_dir/kubernetes/conn-tally.yaml" "$root/etc/vexa-exporter/conn-tally.yaml"

# Each library at the path the loader found it, and the loader itself.
libraries=$(ldd "$bin" 2>/dev/null) || libraries=""  # a static binary needs none
if grep -q 'not found' <<<"$libraries"; then
  echo "build-image: libraries of $bin not found:" >&2
  grep 'not found' <<<"$libraries" >&2
  exit 1
fi
for lib in $(awk '$2 == "=>" && $3 ~ /^\// {print $3} $1 ~ /^\// {print $1}' <<<"$libraries"); do
  install -D -m "$(stat -L -c %a "$lib")" "$(realpath "$lib")" "$root$lib"
done

podman build --isolation=chroot --quiet -f "$containerfile" -t "$image" "$context" >/dev/null
size=$(podman image inspect --format '{{.Size}}' "$image")
echo "build-image: $image, $((size / 1000)) kB" >&2
echo "$image"
