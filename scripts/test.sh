#!/usr/bin/env bash
# Installs what the tests need, builds everything and runs the whole suite inside
# a private D-Bus session with an unlocked GNOME Keyring and an Xvfb display.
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
  libbenchmark-dev
  clang
  libclang-rt-14-dev
)
LUMO_TEST_PACKAGES="${packages[*]}" scripts/install-deps.sh
scripts/build.sh -DLUMO_BUILD_TESTS=ON
exec dbus-run-session -- scripts/run-tests-in-session.sh
