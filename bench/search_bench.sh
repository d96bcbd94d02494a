#!/bin/sh
# Runs the search benchmark and, on the same data, the numpy reference of the ranking.
# Usage: bench/search_bench.sh [build-dir] [slots]
set -e
BUILD=${1:-build}
SLOTS=${2:-1000000}
DIR=/tmp/zuno-search-bench
echo "nproc: $(nproc)"
"$BUILD/search_bench" --slots="$SLOTS" --dir="$DIR"
/usr/bin/python3 "$(dirname "$0")/search_reference.py" "$DIR"
