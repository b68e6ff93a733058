#!/usr/bin/env bash
# Runs inside the private D-Bus session that scripts/test.sh starts.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${LUMO_BUILD_DIR:-build}

# A throw-away keyring home, so the tests never touch a real login keyring,
# and a private runtime directory, so several runs on one machine do not share
# the keyring's control socket or other per-session files.
KEYRING_HOME=$(mktemp -d)
export XDG_RUNTIME_DIR=$(mktemp -d)
chmod 700 "$XDG_RUNTIME_DIR"
trap 'rm -rf "$KEYRING_HOME" "$XDG_RUNTIME_DIR"' EXIT
eval "$(printf 'lumo-test\n' | XDG_DATA_HOME="$KEYRING_HOME" \
  gnome-keyring-daemon --unlock --components=secrets)"
export GNOME_KEYRING_CONTROL
# The daemon claims its bus name after it has forked; tests that start before
# that would find no Secret Service.
gdbus wait --session --timeout 30 org.freedesktop.secrets
# The keyring tests fail instead of skipping when the service is missing here.
export LUMO_REQUIRE_SECRET_SERVICE=1

# Read only by a sanitizer build: stop at the first report, and leave out the
# known leaks of the desktop libraries (see the file).
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/tests/lsan.supp:print_suppressions=0}

cd "$BUILD_DIR"
xvfb-run -a -s "-screen 0 1280x1024x24" \
  ctest --output-on-failure --parallel "$(nproc)" "$@"
