#!/usr/bin/env bash
# Runs inside the private D-Bus session that scripts/test.sh starts.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${LUMO_BUILD_DIR:-build}

# A throw-away keyring home, so the tests never touch a real login keyring.
KEYRING_HOME=$(mktemp -d)
trap 'rm -rf "$KEYRING_HOME"' EXIT
export LUMO_KEYRING_DATA_HOME="$KEYRING_HOME"
eval "$(printf 'lumo-test\n' | XDG_DATA_HOME="$KEYRING_HOME" \
  gnome-keyring-daemon --unlock --components=secrets)"
export GNOME_KEYRING_CONTROL

cd "$BUILD_DIR"
exec xvfb-run -a -s "-screen 0 1280x1024x24" \
  ctest --output-on-failure --parallel "$(nproc)" "$@"
