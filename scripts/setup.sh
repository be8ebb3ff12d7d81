#!/usr/bin/env bash
# Installs what the build, the program and the tests need on Debian 12 (as root).
set -euo pipefail
pkgs=(build-essential cmake ninja-build pkg-config ccache
  libavutil-dev libavcodec-dev libavformat-dev libavfilter-dev libswscale-dev
  libswresample-dev libavdevice-dev libsdl2-dev libsoundtouch-dev libmfx-dev
  libjemalloc-dev
  qt6-base-dev qt6-base-dev-tools qt6-webengine-dev libqt6webenginecore6-bin
  libgl-dev libxcb1-dev libimage-exiftool-perl xvfb xauth x11-utils libgtest-dev libbenchmark-dev
  fonts-dejavu-core fonts-wqy-zenhei)
# A software Vulkan device (lavapipe), so hardware-device code is tested without a GPU.
pkgs+=(mesa-vulkan-drivers)
# A faster linker for the builds (CMakeLists.txt takes it when it is there).
pkgs+=(lld)
# A window manager: window tests run with one as well as without.
pkgs+=(openbox)
# A file system without hard links (exFAT through FUSE on a loop device);
# exFAT and FAT32 cards mounted again through FUSE.
pkgs+=(exfatprogs exfat-fuse fusefat dosfstools)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages (run as root to install): ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
