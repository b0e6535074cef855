#!/usr/bin/env bash
# Installs every Debian package Reposicao needs to build, run and test.
# Used by the README, the demo and CI alike.
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config ninja-build
  qt6-base-dev qt6-qpa-plugins libqt6svg6 qtkeychain-qt6-dev qt6-translations-l10n
  libpq-dev postgresql pgbouncer
  libsqlite3-dev sqlite3
  libzip-dev zlib1g-dev zip unzip
  libcurl4-openssl-dev curl
  python3-pyftpdlib python3-openssl openssl
  libwrap0 libhiredis0.14 libmemcached11 libmemcachedutil2 libpcre2-posix3 libsodium23 libpam-modules
  libgtest-dev libgmock-dev
  xvfb xauth fonts-dejavu-core
  procps iproute2 faketime
  clang-format clang-tidy
  dpkg-dev lintian
)

# The FTP servers that hosting panels ship, for the backup's tests. Their packages conflict
# with each other (ftp-server), and installing one starts a system daemon on port 21: all three
# are unpacked into a cache folder instead, and the tests run them from there, each with a
# configuration of their own. The libraries they link are in PACKAGES above.
FTP_SERVER_PACKAGES=(vsftpd proftpd-core proftpd-mod-crypto pure-ftpd pure-ftpd-common)
root=$(cd "$(dirname "$0")/.." && pwd)
ftp_cache=${REPOSICAO_FTP_SERVERS:-$root/.cache/ftp-servers}

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
updated=""

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -ne 0 ]; then
  $SUDO apt-get update -qq
  updated=1
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [ ! -f "$ftp_cache/unpacked" ]; then
  [ -n "$updated" ] || $SUDO apt-get update -qq
  debs=$(mktemp -d)
  # apt-get download writes as the _apt user where it can: let it.
  chmod 777 "$debs"
  (cd "$debs" && apt-get download -qq "${FTP_SERVER_PACKAGES[@]}" 2>&1 | grep -v '^W: Download is performed unsandboxed' || true)
  rm -rf "$ftp_cache.new"
  mkdir -p "$ftp_cache.new"
  for deb in "$debs"/*.deb; do
    dpkg-deb -x "$deb" "$ftp_cache.new"
    dpkg-deb -f "$deb" Package Version | paste -sd' ' >> "$ftp_cache.new/unpacked"
  done
  rm -rf "$debs"
  for b in usr/sbin/vsftpd usr/sbin/proftpd usr/lib/proftpd/mod_tls.so usr/sbin/pure-ftpd usr/bin/pure-pw; do
    [ -e "$ftp_cache.new/$b" ] || { echo "install-deps: $b is missing from the unpacked FTP servers" >&2; exit 1; }
  done
  rm -rf "$ftp_cache"
  mv "$ftp_cache.new" "$ftp_cache"
fi
