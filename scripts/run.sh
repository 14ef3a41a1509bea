#!/usr/bin/env bash
# Installs what is missing, builds, and starts the window.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/trees.sh
scripts/install-deps.sh
configure_tree build >/dev/null
cmake --build build -j "$(nproc 2>/dev/null || echo 2)" --target kestrovideo kestroconvert
exec build/src/app/kestrovideo "$@"
