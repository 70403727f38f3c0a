#!/usr/bin/env bash
# Installs every Debian package the build and the tests need. Idempotent; run as root.
set -euo pipefail
pkgs=(
  build-essential cmake ninja-build ccache pkg-config clang lld libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  zlib1g-dev libbz2-dev libjpeg-dev libtiff-dev libpugixml-dev libcurl4-openssl-dev libssl-dev libarchive-dev libdw-dev
  qt6-base-dev qt6-svg-dev shared-mime-info adwaita-icon-theme fonts-dejavu-core fonts-wqy-zenhei fonts-symbola
  dosfstools mtools ntfs-3g fusefat exfatprogs exfat-fuse fdisk gdisk util-linux passwd sleuthkit xorriso python3 python3-pyftpdlib python3-openssl openssl
  xxd foremost scalpel gpart hfsutils p7zip-full syslinux-common
  dante-server microsocks tinyproxy libntlm0-dev duktape-dev libsecret-1-dev gnome-keyring dbus-daemon libglib2.0-bin gsettings-desktop-schemas
  unzip xz-utils bzip2 ldmtool mount e2fsprogs locales
  imagemagick netpbm ghostscript gcab sox ffmpeg fp-utils pstoedit libopenjp2-tools
  lame wixl python3-olefile libreoffice-writer-nogui libreoffice-calc-nogui libreoffice-impress-nogui
  libimage-exiftool-perl libjpeg-turbo-progs libtiff-tools
  libx11-dev xvfb xdotool x11-utils
  libfuse3-dev fuse3
)
# One query for all: a query per package took a quarter of a minute on every start of the suite.
declare -A installed=()
while read -r name state; do
  [[ "$state" == "install ok installed" ]] && installed[${name%%:*}]=1
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${pkgs[@]}" 2>/dev/null || true)
missing=()
for p in "${pkgs[@]}"; do
  [[ -n "${installed[$p]:-}" ]] || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
