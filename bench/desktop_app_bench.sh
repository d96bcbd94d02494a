#!/bin/sh
# Start-up of the desktop application: from starting `zuno app` to the main page painted (not the
# splash) over an index of 100,000 images (+ tiles of 1,111 tall ones), in a virtual display.
# The window test hook records when the main page's picture was taken (timings.json).
# Usage: bench/desktop_app_bench.sh [build-dir] [runs]
set -e
BUILD=$(cd "${1:-build}" && pwd)
RUNS=${2:-5}
DIR=/tmp/zuno-desktop-bench
echo "nproc: $(nproc)"
mkdir -p "$DIR"
if [ ! -s "$DIR/index-111110.sqlite3" ]; then
  "$BUILD/search_bench" --slots=111110 --dir="$DIR" --queries=1 > /dev/null
fi

rm -f "$DIR/display"
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$DIR/display" 2>/dev/null &
XVFB=$!
trap 'kill $XVFB 2>/dev/null' EXIT
for i in $(seq 100); do [ -s "$DIR/display" ] && break; sleep 0.05; done
DISPLAY=":$(cat "$DIR/display")"
export DISPLAY

run() {  # $1 = label, $2 = database
  for run in $(seq "$RUNS"); do
    hook="$DIR/hook-$run"
    rm -rf "$hook" && mkdir -p "$hook" && touch "$hook/skip-splash"
    port=$((23000 + run))
    start=$(date +%s.%N)
    ZUNO_DATA_DIR="$DIR/data" ZUNO_WINDOW_TEST_DIR="$hook" AUTO_INDEX_INTERVAL_SECONDS=0 \
      "$BUILD/zuno" --db "$2" app --host 127.0.0.1 --port "$port" > "$hook/out.txt" 2>&1 &
    app=$!
    for i in $(seq 1200); do [ -s "$hook/timings.json" ] && break; sleep 0.025; done
    touch "$hook/close"
    wait $app || true
    /usr/bin/python3 - "$start" "$hook/timings.json" "$1" <<'PY'
import json, sys
start = float(sys.argv[1]); t = json.load(open(sys.argv[2]))
print(f"{sys.argv[3]}: window {1000 * (t['started'] - start):.0f} ms, main page loaded {1000 * (t['main_loaded'] - start):.0f} ms, drawn {1000 * (t['main_drawn'] - start):.0f} ms, painted (picture taken) {1000 * (t['main_painted'] - start):.0f} ms")
PY
  done
}

run "100,000 images" "$DIR/index-111110.sqlite3"
run "empty index" "$DIR/empty.sqlite3"
