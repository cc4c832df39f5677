#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and benchmark.
# Idempotent: does nothing when all of them are present.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config git
  protobuf-compiler libprotobuf-dev libprotoc-dev
  libabsl-dev libicu-dev
  libcurl4-openssl-dev libssl-dev openssl
  libboost-url1.81-dev libcpp-httplib-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  tzdata lldb-15 python3 pci.ids
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
