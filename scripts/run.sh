#!/usr/bin/env bash
# Builds if needed, then runs zuno with the given arguments (default: --help).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
bash "$here/scripts/bootstrap.sh" >/dev/null
bash "$here/scripts/build.sh" >&2
if [[ $# -eq 0 ]]; then set -- --help; fi
exec "$here/build/zuno" "$@"
