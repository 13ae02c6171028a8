#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing conn_tally need.
# Idempotent: when every package is present it only checks and returns.
# Usage: install-deps.sh [bench] [image]
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libboost1.81-dev libyaml-dev libssl-dev libcrypt-dev libprotobuf-dev protobuf-compiler zlib1g-dev libisal-dev libfmt-dev libmnl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-pytest python3-protobuf python3-prometheus-client prometheus chromium
  iproute2 util-linux curl clang-16 libclang-rt-16-dev libbpf-dev bpftool libcap2-bin
  systemd dpkg-dev fakeroot strace python3-yaml man-db zsh
)

# `install-deps.sh bench` adds the peers and tools the whole-daemon benchmarks compare with.
# `install-deps.sh image` adds the container engine that `make image` and the container test use:
# podman with runc, and mmdebstrap to bootstrap a base image from Debian's archive.
for group in "$@"; do
  case "$group" in
    bench) packages+=(nginx prometheus-node-exporter wrk valgrind linux-perf) ;;
    image) packages+=(podman runc mmdebstrap) ;;
    *) echo "install-deps: unknown group '$group' (bench, image)" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages: ${missing[*]}; run as root to install them" >&2
  exit 1
fi

echo "install-deps: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
# --no-install-recommends keeps the prometheus package from pulling in a web console stack.
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
