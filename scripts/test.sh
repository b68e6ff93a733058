#!/usr/bin/env bash
# Installs what the tests need, builds everything and runs the whole suite inside
# a private D-Bus session with an unlocked GNOME Keyring and an Xvfb display:
# once in the normal build (warnings are errors), then once more built with
# AddressSanitizer and UndefinedBehaviorSanitizer (LUMO_SKIP_SANITIZERS=1 skips
# that pass). Both passes replay the fuzz corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
# One package per line, so that additions do not collide.
packages=(
  dbus
  dbus-x11
  libglib2.0-bin
  gnome-keyring
  xvfb
  xauth
  xdotool
  trayer
  xclip
  desktop-file-utils
  dex
  libbenchmark-dev
  clang
  libclang-rt-14-dev
  dunst
  desktop-file-utils
  python3-flask
  python3-oauthlib
  python3-cryptography
)
LUMO_TEST_PACKAGES="${packages[*]}" scripts/install-deps.sh
scripts/build.sh -DLUMO_BUILD_TESTS=ON -DLUMO_WERROR=ON
dbus-run-session -- scripts/run-tests-in-session.sh

if [ "${LUMO_SKIP_SANITIZERS:-0}" != 1 ]; then
  LUMO_BUILD_DIR=${LUMO_ASAN_BUILD_DIR:-build-asan} scripts/build.sh -DLUMO_BUILD_TESTS=ON -DLUMO_WERROR=ON \
    -DLUMO_SANITIZE=address,undefined -DLUMO_BUILD_BENCHMARKS=OFF
  LUMO_BUILD_DIR=${LUMO_ASAN_BUILD_DIR:-build-asan} dbus-run-session -- scripts/run-tests-in-session.sh
fi
