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

# The command line end to end on an index of 100,000 images (+ tiles): process start, cache
# build, fingerprinting the query file, ranking and printing.
"$BUILD/search_bench" --slots=111110 --dir="$DIR" --queries=1 > /dev/null
/usr/bin/python3 -c "
from PIL import Image, ImageDraw
im = Image.new('RGB', (800, 600), 'white'); d = ImageDraw.Draw(im)
d.rectangle([100, 100, 500, 400], fill=(200, 30, 30)); d.ellipse([400, 200, 700, 550], fill=(20, 90, 200))
im.save('$DIR/query.png')"
for run in 1 2 3; do
  start=$(date +%s.%N)
  ZUNO_DATA_DIR="$DIR/data" "$BUILD/zuno" --db "$DIR/index-111110.sqlite3" search "$DIR/query.png" --limit 10 > "$DIR/cli_out.txt"
  end=$(date +%s.%N)
  echo "zuno search end to end (100,000 images): $(echo "($end - $start) * 1000" | bc) ms, $(wc -l < "$DIR/cli_out.txt") lines"
done
head -3 "$DIR/cli_out.txt"
