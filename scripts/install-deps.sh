#!/usr/bin/env bash
# Installs the Debian packages that building and testing qex need, only those that are
# missing. The README's quick start and .ci/run both call this script, so that there is
# one list. The program alone needs cmake, make, g++ and zlib1g-dev; the rest is for the
# tests (GoogleTest, and OpenSSL and libgcrypt as independent oracles), the benchmarks
# and the checks CI runs (groff and man-db render the manual page, dpkg-dev lets the
# Debian package name its library dependencies). clang and its runtime libraries
# (libclang-rt-14-dev holds libFuzzer and the sanitizers) build the fuzz targets, and CI
# replays their corpora.
set -euo pipefail

packages=(
  cmake make g++ pkg-config python3 zlib1g-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev libgcrypt20-dev
  clang-format clang-tidy clang libclang-rt-14-dev
  groff-base man-db dpkg-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi
echo "installing: ${missing[*]}"
sudo=()
if [ "$(id -u)" -ne 0 ]; then
  sudo=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq "${missing[@]}"
