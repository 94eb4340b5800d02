#!/usr/bin/env bash
# Installs every Debian package that building, testing and benchmarking need.
# Usage: scripts/install-deps.sh [--cross] [--vm]
#   --cross  adds the arm64 cross toolchain
#   --vm     adds what the system test needs (tests/system/vm_test.sh): an
#            arm64 virtual machine, debootstrap and mkfs.ext4 (with --cross)
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config git file
  libcurl4-openssl-dev libssl-dev libgtest-dev libgmock-dev libcpp-httplib-dev
  ca-certificates curl openssl util-linux bash zsh fish
  procps tzdata man-db groff-base
)

cross=0 vm=0
for arg in "$@"; do
  case $arg in
    --cross) cross=1 ;;
    --vm) cross=1 vm=1 ;;
    *) echo "usage: $0 [--cross] [--vm]" >&2 && exit 2 ;;
  esac
done

export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${packages[@]}"

if ((cross)); then
  dpkg --add-architecture arm64
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends crossbuild-essential-arm64 qemu-user-static \
    libcurl4-openssl-dev:arm64 libssl-dev:arm64 libgtest-dev:arm64 libgmock-dev:arm64 libstdc++6:arm64 \
    libcpp-httplib-dev:arm64 pkgconf:arm64
fi

if ((vm)); then
  apt-get install -y -qq --no-install-recommends qemu-system-arm debootstrap e2fsprogs openssl
fi
