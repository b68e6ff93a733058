#!/usr/bin/env bash
# Installs every Debian 12 package that building, running and testing Lumo needs.
set -euo pipefail
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends \
  build-essential cmake ninja-build pkg-config \
  qt6-base-dev qt6-svg-dev qt6-image-formats-plugins qt6-qpa-plugins libgl-dev \
  libcurl4-openssl-dev libssl-dev libicu-dev libplist-dev libsecret-1-dev \
  nlohmann-json3-dev libxcb1-dev libxcb-keysyms1-dev \
  jpegoptim pngquant gifsicle openssl xdg-utils \
  ${LUMO_TEST_PACKAGES:-}
