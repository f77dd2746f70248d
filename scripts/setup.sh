#!/usr/bin/env bash
# Installs what the project needs on a Debian machine: the compiler and
# build tools, SDL2 and libpng, GoogleTest and Google Benchmark, nasm for the
# boot code, and the outside tools the tests use as oracles (dosfstools,
# mtools, fdisk's sfdisk, parted and gdisk for other tools' partition
# tables, exfatprogs and mkfs.ext4 for other systems' volumes, qemu, Xvfb and
# xdotool; losetup, mount and mkfs.ext4 for the tests on mounted devices;
# testdisk, whose search of a disk with a lost table the tests and the
# benchmark set beside the program's; util-linux-extra for fincore, by which
# the benchmark sees that an image is wholly in the page cache).
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config clang
  libsdl2-dev libpng-dev libgtest-dev libgmock-dev libbenchmark-dev
  nasm dosfstools mtools fdisk parted gdisk exfatprogs qemu-system-x86 xvfb xdotool x11-apps imagemagick time
  mount util-linux util-linux-extra e2fsprogs testdisk
)

missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y --no-install-recommends "${missing[@]}"
fi
