#!/usr/bin/env bash
# Installs what Lumo needs, builds it and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh -DLUMO_BUILD_TESTS=OFF
exec "${LUMO_BUILD_DIR:-build}/src/lumo" "$@"
