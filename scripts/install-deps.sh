#!/usr/bin/env bash
# Installs every Debian 12 package that building, testing and running the demo need.
# Idempotent: packages already present are skipped, apt's lists are refreshed only when needed.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build pkg-config ccache git
  # libraries
  libssl-dev zlib1g-dev libisal-dev libsodium-dev libboost1.81-dev libcurl4-openssl-dev
  nlohmann-json3-dev libcli11-dev libspdlog-dev libfmt-dev libuchardet-dev
  libnice-dev libusrsctp-dev libglib2.0-dev
  # the service inside qbm-relay: SQLite by default, PostgreSQL for several relays (and its tests)
  libsqlite3-dev libpq-dev postgresql
  # unit tests
  libgtest-dev libgmock-dev
  # end-to-end tests and their real peers
  python3 python3-pytest python3-requests python3-cryptography
  curl unzip zip libarchive-tools 7zip microsocks xclip xvfb iproute2 procps openssl wget
  # the Debian package (scripts/package.sh: CPack reads library dependencies with dpkg-shlibdeps)
  dpkg-dev
  # browser tests
  chromium nodejs npm
  # the desktop window (the GUI add-on module) and its tests under Xvfb
  libwxgtk3.2-dev xdotool x11-apps fonts-noto-color-emoji
  # load for the browser tests run on a busy machine
  stress-ng
)

missing=()
for p in "${PACKAGES[@]}"; do
  # node may come from elsewhere on developer machines; only install Debian's when absent
  if [[ $p == nodejs || $p == npm ]] && command -v "${p/nodejs/node}" >/dev/null 2>&1; then
    continue
  fi
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  SUDO=""
  [[ $(id -u) -ne 0 ]] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
