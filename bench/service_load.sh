#!/bin/bash
# Load on the web service, side by side with a Python ThreadingHTTPServer (standard library)
# answering the same bytes: wrk with 64 connections for 10 s against GET /api/index-status and a
# 100 KB static file; then a normal request with and without 300 idle connections held open; then
# the resident memory of an idle `zuno serve` over an index of 1,000,000 images with a warm search
# cache. Everything runs on 127.0.0.1.
# Usage: bench/service_load.sh [build-dir] [images]   (images 0 skips the memory part)
set -euo pipefail
BUILD=$(cd "${1:-build}" && pwd)
IMAGES=${2:-1000000}
SRC=$(cd "$(dirname "$0")/.." && pwd)
PY=/usr/bin/python3
DIR=$(mktemp -d /tmp/zuno-service-bench.XXXXXX)
STATIC_NAME="bench-100k-$$.bin"
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -f "$SRC/web/$STATIC_NAME"
  rm -rf "$DIR"
}
trap cleanup EXIT

free_port() { $PY -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_ready() {
  for _ in $(seq 1 300); do
    curl -s -o /dev/null "http://127.0.0.1:$1/api/version" && return 0
    sleep 0.1
  done
  echo "server on port $1 did not start" >&2
  return 1
}

echo "nproc: $(nproc)"
echo "wrk: $(wrk -v 2>&1 | head -1)"
head -c 102400 /dev/urandom > "$SRC/web/$STATIC_NAME"

ZPORT=$(free_port)
ZUNO_DATA_DIR="$DIR/data" AUTO_INDEX_INTERVAL_SECONDS=0 \
  "$BUILD/zuno" --db "$DIR/empty.sqlite3" serve --host 127.0.0.1 --port "$ZPORT" > /dev/null 2>&1 &
PIDS+=($!)
wait_ready "$ZPORT"
curl -s -o "$DIR/status.body" "http://127.0.0.1:$ZPORT/api/index-status"

# The reference answers the same two paths with the same bytes and headers, and logs each request
# on standard error as the service does.
PPORT=$(free_port)
$PY - "$PPORT" "$DIR/status.body" "$SRC/web/$STATIC_NAME" "$STATIC_NAME" > /dev/null 2>&1 <<'EOF' &
import sys
from http.server import ThreadingHTTPServer, BaseHTTPRequestHandler
port, status_file, static_file, static_name = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
status = open(status_file, "rb").read()
class Handler(BaseHTTPRequestHandler):
    server_version = "ZedeziZidurAvudez/1.0"
    sys_version = ""
    def do_GET(self):
        path = self.path.split("?", 1)[0]
        if path in ("/api/index-status", "/api/version"):
            body, ctype = status, "application/json; charset=utf-8"
        elif path == "/static/" + static_name:
            with open(static_file, "rb") as f:
                body = f.read()
            ctype = "application/octet-stream"
        else:
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(body)
ThreadingHTTPServer.daemon_threads = True
ThreadingHTTPServer(("127.0.0.1", port), Handler).serve_forever()
EOF
PIDS+=($!)
wait_ready "$PPORT"

run_wrk() {  # name port path
  local out
  out=$(wrk -t4 -c64 -d10s --latency "http://127.0.0.1:$2$3")
  local rps p50 p99 non2xx errors
  rps=$(echo "$out" | awk '/Requests\/sec/ {print $2}')
  p50=$(echo "$out" | awk '$1 == "50%" {print $2}')
  p99=$(echo "$out" | awk '$1 == "99%" {print $2}')
  non2xx=$(echo "$out" | awk '/Non-2xx/ {print $NF}')
  errors=$(echo "$out" | awk '/Socket errors/ {sub(/.*Socket errors: /, ""); print}')
  printf '%-8s %-28s %10s req/s  p50 %-9s p99 %-9s non-2xx %-4s socket errors: %s\n' \
    "$1" "$3" "$rps" "$p50" "$p99" "${non2xx:-0}" "${errors:-none}"
  echo "$rps" > "$DIR/rps-$1-$(echo "$3" | tr '/' '_')"
}

echo
echo "wrk -t4 -c64 -d10s --latency"
for path in /api/index-status "/static/$STATIC_NAME"; do
  run_wrk zuno "$ZPORT" "$path"
  run_wrk python "$PPORT" "$path"
  key=$(echo "$path" | tr '/' '_')
  $PY -c "import sys; z=float(open(sys.argv[1]).read()); p=float(open(sys.argv[2]).read()); print(f'ratio {z/p:.1f}x')" \
    "$DIR/rps-zuno-$key" "$DIR/rps-python-$key"
done

# A normal request alone, then with 300 idle connections held open (they send nothing).
echo
$PY - "$ZPORT" <<'EOF'
import socket, statistics, sys, time
port = int(sys.argv[1])
def one():
    t = time.perf_counter()
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /api/index-status HTTP/1.1\r\nHost: x\r\n\r\n")
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    s.close()
    assert data.startswith(b"HTTP/1.0 200"), data[:40]
    return (time.perf_counter() - t) * 1000
def median_of(n=200):
    return statistics.median(one() for _ in range(n))
alone = median_of()
idle = [socket.create_connection(("127.0.0.1", port)) for _ in range(300)]
time.sleep(0.5)
held = median_of()
# Every idle connection is still open (the server has not answered or closed any).
for s in idle:
    s.setblocking(False)
still_open = 0
for s in idle:
    try:
        still_open += 0 if s.recv(1) == b"" else 0
    except BlockingIOError:
        still_open += 1
print(f"GET /api/index-status, median of 200: {alone:.3f} ms alone, {held:.3f} ms with 300 idle connections open ({still_open} still open)")
for s in idle:
    s.close()
EOF

if [ "$IMAGES" -gt 0 ]; then
  echo
  SLOTS=$((IMAGES * 10 / 9 / 10 * 10))
  # images = slots - slots/100*10; pick slots so that the images table has IMAGES rows.
  SLOTS=$($PY -c "n=$IMAGES; s=n*10//9
while s - (s//100)*10 < n: s += 1
while s - (s//100)*10 > n: s -= 1
print(s)")
  "$BUILD/search_bench" --slots="$SLOTS" --dir="$DIR/big" --queries=1 > "$DIR/big.txt"
  DB="$DIR/big/index-$SLOTS.sqlite3"
  ROWS=$(sqlite3 "$DB" "SELECT (SELECT COUNT(*) FROM images) || ' images, ' || (SELECT COUNT(*) FROM image_regions) || ' tiles'" 2>/dev/null || echo "?")
  BPORT=$(free_port)
  ZUNO_DATA_DIR="$DIR/bigdata" AUTO_INDEX_INTERVAL_SECONDS=0 \
    "$BUILD/zuno" --db "$DB" serve --host 127.0.0.1 --port "$BPORT" > /dev/null 2>&1 &
  BPID=$!
  PIDS+=($BPID)
  wait_ready "$BPORT"
  # The warm-up builds the search cache in the background; wait until the resident size settles.
  last=0; same=0
  for _ in $(seq 1 240); do
    rss=$(awk '/VmRSS/ {print $2}' "/proc/$BPID/status")
    if [ "$rss" = "$last" ]; then same=$((same + 1)); else same=0; fi
    last=$rss
    [ "$same" -ge 5 ] && break
    sleep 1
  done
  hwm=$(awk '/VmHWM/ {print $2}' "/proc/$BPID/status")
  threads=$(awk '/Threads/ {print $2}' "/proc/$BPID/status")
  echo "idle zuno serve over $ROWS, search cache warm: VmRSS $((last / 1024)) MiB (peak $((hwm / 1024)) MiB, $threads threads)"
fi
