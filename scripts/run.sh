#!/usr/bin/env bash
# Builds if needed, then runs zuno with the given arguments (default: serve on 0.0.0.0:8768).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
bash "$here/scripts/bootstrap.sh" >/dev/null
bash "$here/scripts/build.sh" >/dev/null
if [[ $# -eq 0 ]]; then set -- serve; fi
exec "$here/build/zuno" "$@"
