#!/usr/bin/env bash
# Installs every Debian package that building, testing and benchmarking need.
# Idempotent: asks dpkg first and only touches apt when something is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config clang-format clang-tidy
  libuv1-dev libc-ares-dev libsodium-dev libargon2-dev libssl-dev libbloom-dev uthash-dev
  libinih-dev libargtable2-dev libqrencode-dev
  libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev
  dnsmasq-base systemd iperf3 python3 curl bind9-dnsutils procps iproute2
  ngtcp2-client ngtcp2-server openssl chromium
  lintian mandoc dpkg-dev adduser devscripts
  prometheus-cpp-dev prometheus
  libhiredis-dev redis-server haproxy nftables stunnel4 nginx-light
  clang-14 libfuzzer-14-dev
  zbar-tools
)
# Extra packages other scripts ask for (benchmarks, client tests).
packages+=("$@")

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
