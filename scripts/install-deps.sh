#!/usr/bin/env bash
# Installs the Debian packages that conn_tally needs, by group. Without a group: what
# building and running the daemon need (`make run`); the groups add to that.
# Idempotent: when every package is present it only checks and returns.
# Usage: install-deps.sh [--print] [test] [deb] [bench] [image]
#   --print  writes the packages of the groups given, one a line, and installs nothing.
set -euo pipefail

# Building the daemon (the eBPF program with clang-16, bpftool and libbpf) and running it.
packages=(
  build-essential cmake ninja-build pkg-config
  libboost1.81-dev libyaml-dev libssl-dev libcrypt-dev libprotobuf-dev protobuf-compiler zlib1g-dev libisal-dev libfmt-dev libmnl-dev
  clang-16 libbpf-dev bpftool
)
# `deb`: what `make deb` adds to build the Debian package.
deb=(dpkg-dev fakeroot)
# `test`: what `make test` adds: the unit tests and micro-benchmarks (GoogleTest, Google
# Benchmark), the fuzzers' runtime, the black-box tests' tools (pytest, a Prometheus server,
# a browser, systemd's analysers, strace, zsh and man for the package's completion and
# manual page), and the package build they check.
test=(
  libgtest-dev libgmock-dev libbenchmark-dev libclang-rt-16-dev
  python3 python3-pytest python3-protobuf python3-prometheus-client python3-yaml prometheus chromium
  iproute2 util-linux curl libcap2-bin systemd strace man-db zsh
  "${deb[@]}"
)

print=0
for group in "$@"; do
  case "$group" in
    --print) print=1 ;;
    test) packages+=("${test[@]}") ;;
    deb) packages+=("${deb[@]}") ;;
    # The peers and tools the whole-daemon benchmarks compare with.
    bench) packages+=(nginx prometheus-node-exporter wrk valgrind linux-perf) ;;
    # The container engine that `make image` and the container test use: podman with runc,
    # and mmdebstrap to bootstrap a base image from Debian's archive.
    image) packages+=(podman runc mmdebstrap) ;;
    *) echo "install-deps: unknown group '$group' (test, deb, bench, image)" >&2; exit 2 ;;
  esac
done

if [ "$print" -eq 1 ]; then
  printf '%s\n' "${packages[@]}" | awk '!seen[$0]++'
  exit 0
fi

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
