#!/usr/bin/env bash
# Installs what building, testing and running the encoder need, from Debian
# packages. Does nothing when everything is present already.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  zlib1g-dev libisal-dev libdeflate-dev libiberty-dev
  libcctz-dev tzdata
  libssl-dev openssl
  libgtest-dev libgmock-dev libbenchmark-dev
  chromium ffmpeg ripgrep
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  as_root=()
else
  as_root=(sudo)
fi
echo "installing: ${missing[*]}" >&2
"${as_root[@]}" apt-get update
DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
