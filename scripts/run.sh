#!/usr/bin/env bash
# Installs what Lumo needs, builds it, installs it into the user's prefix
# (~/.local, or $LUMO_PREFIX), makes it the handler of lumo:// links and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
PREFIX=${LUMO_PREFIX:-$HOME/.local}
scripts/install-deps.sh
scripts/build.sh -DLUMO_BUILD_TESTS=OFF -DCMAKE_INSTALL_PREFIX="$PREFIX"
cmake --install "${LUMO_BUILD_DIR:-build}" --prefix "$PREFIX"
# A link clicked in a browser now reaches the running copy.
update-desktop-database "$PREFIX/share/applications" 2>/dev/null || true
xdg-mime default lumo.desktop x-scheme-handler/lumo || echo "run.sh: xdg-mime could not register lumo:// links" >&2
exec "$PREFIX/bin/lumo" "$@"
