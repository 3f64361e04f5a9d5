#!/usr/bin/env bash
# Installs the Debian packages the build needs, and only those that are missing.
# Extra package names may be given as arguments (scripts/bench.sh adds OpenCV this way).
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config libtsan2
  libgtest-dev libgmock-dev libbenchmark-dev
  libpng-dev libopenexr-dev libjpeg-dev
  libgl1-mesa-dev libegl-dev
  # libFuzzer (the fuzz targets of the stored text and the image files) comes with Debian's clang
  # and its runtime.
  clang libclang-rt-14-dev
  # The format check (scripts/format.sh) holds the tree to clang-format 14's layout.
  clang-format-14
)
packages+=("$@")

missing=()
for p in "${packages[@]}"; do
  if ! dpkg -s "$p" >/dev/null 2>&1; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "setup: installing ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi
# A fresh machine may still be running its own package updates: wait for their lock rather than
# fail. The environment goes through sudo, which would otherwise drop it.
apt=("${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600)
"${apt[@]}" update -q </dev/null
"${apt[@]}" install -y -q --no-install-recommends "${missing[@]}" </dev/null
