#!/usr/bin/env bash
# Installs every Debian package Reposicao needs to build, run and test.
# Used by the README, the demo and CI alike.
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config ninja-build
  qt6-base-dev qt6-qpa-plugins libqt6svg6 qtkeychain-qt6-dev
  libpq-dev postgresql pgbouncer
  libsqlite3-dev sqlite3
  libzip-dev zlib1g-dev zip unzip
  libcurl4-openssl-dev curl
  python3-pyftpdlib python3-openssl openssl
  libgtest-dev libgmock-dev
  xvfb xauth fonts-dejavu-core
  procps iproute2 faketime
  clang-format clang-tidy
  clang libclang-rt-14-dev
  dpkg-dev lintian
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
