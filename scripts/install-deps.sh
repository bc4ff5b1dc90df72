#!/usr/bin/env bash
# Installs what building and testing the agent need, on Debian 12 as root.
# Usage: install-deps.sh [build|test]   (build: just enough to build and start)
set -euo pipefail
what=${1:-test}

packages=(cmake ninja-build g++ make)
packages+=(nodejs)  # serves the playground page: node web/serve.js
if [ "$what" = test ]; then
  # wine64 alone (without recommends) has no wine, wineboot or winecfg commands.
  packages+=(googletest libgtest-dev nlohmann-json3-dev g++-mingw-w64-x86-64-posix wine64 wine fonts-wine)
  # clang with its runtime libraries builds the libFuzzer targets (fuzz/run.sh).
  packages+=(clang libclang-rt-14-dev)
  # The format check (scripts/format.sh --check).
  packages+=(clang-format)
  # The browser test: Debian's Chromium, and a font with Korean letters for its screenshot;
  # openssl makes the certificate of the https production origin it serves.
  packages+=(chromium fonts-nanum openssl)
  # The peer test's other user binds a device-bound socket with a few lines of Python.
  packages+=(python3)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ "$what" = test ] && ! command -v npm >/dev/null; then missing+=(npm); fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
