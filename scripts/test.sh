#!/usr/bin/env bash
# Installs what is missing, builds and runs every unit and integration test.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
bash "$here/scripts/bootstrap.sh"
bash "$here/scripts/build.sh" ${ZUNO_CMAKE_ARGS:-}
cd "$here/build"
ctest --output-on-failure -j "$(nproc)" --timeout 600
