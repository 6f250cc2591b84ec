#!/usr/bin/env bash
# Installs the Debian packages quillbox builds and tests with. Safe to run again:
# apt-get only acts on packages that are missing. clang-19 and its runtime
# (libFuzzer, sanitizers) build the fuzz targets only; g++ builds everything
# else (older clang cannot compile libstdc++ 12's <expected>). chromium and
# nodejs run the web interface's browser test (no npm package, no download).
# libgmime-3.0-dev reads MIME for the sandbox's SMTP door; swaks (with
# libnet-ssleay-perl for STARTTLS) and python3 send to it in its tests.
set -euo pipefail

packages=(
  g++ cmake make pkg-config
  libsecp256k1-dev libssl-dev libsodium-dev libcurl4-openssl-dev libqrencode-dev
  nlohmann-json3-dev libcpp-httplib-dev libboost-dev libunistring-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  util-linux dpkg-dev man-db curl
  clang-19 libclang-rt-19-dev clang-format
  chromium nodejs
  libgmime-3.0-dev swaks libnet-ssleay-perl python3
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
