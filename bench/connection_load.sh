#!/bin/bash
# The connection layer side by side with a reference build of the service (an earlier commit) and
# a Python ThreadingHTTPServer answering the same bytes:
#   1. wrk -t4 -c64 -d10s against GET /api/index-status and a 100 KB static file;
#   2. greedy and slow clients (bench/slow_clients.py): 300 partial heads, 300 uploads (1 MB announced to
#      /api/login) of one byte every 5 s and 10,000 silent connections, from one address and then spread over many, while
#      a normal request from 127.0.0.2 is timed and the server's resident memory is sampled.
# Everything runs on 127.0.0.0/8.
# Usage: bench/connection_load.sh [build-dir] [reference-build-dir] [reference-source-dir]
#   The reference build's web/ folder is its source tree's (the 100 KB file is put there and
#   removed at the end); by default the reference source is the reference build's parent.
#   SKIP_WRK=1 skips part 1, SKIP_SLOW=1 part 2.
set -euo pipefail
BUILD=$(cd "${1:-build}" && pwd)
REF=$(cd "${2:?reference build dir}" && pwd)
REF_SRC=$(cd "${3:-$REF/..}" && pwd)
SRC=$(cd "$(dirname "$0")/.." && pwd)
PY=/usr/bin/python3
DIR=$(mktemp -d /tmp/zuno-connection-bench.XXXXXX)
STATIC_NAME="bench-100k-$$.bin"
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -f "$SRC/web/$STATIC_NAME" "$REF_SRC/web/$STATIC_NAME"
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
start_zuno() {  # name binary -> sets PORT_name and PID_name
  local port
  port=$(free_port)
  ZUNO_DATA_DIR="$DIR/data-$1" AUTO_INDEX_INTERVAL_SECONDS=0 \
    "$2" --db "$DIR/empty-$1.sqlite3" serve --host 0.0.0.0 --port "$port" > /dev/null 2>&1 &
  local pid=$!
  PIDS+=("$pid")
  wait_ready "$port"
  eval "PORT_$1=$port PID_$1=$pid"
}

echo "nproc: $(nproc)   load average: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "wrk: $(wrk -v 2>&1 | head -1)"
echo "build: $BUILD/zuno; reference: $REF/zuno (web from $REF_SRC/web)"
head -c 102400 /dev/urandom > "$SRC/web/$STATIC_NAME"
touch -d "-1 min" "$SRC/web/$STATIC_NAME"  # an old file, as the front-end's files are
cp "$SRC/web/$STATIC_NAME" "$REF_SRC/web/$STATIC_NAME"

start_zuno new "$BUILD/zuno"
start_zuno ref "$REF/zuno"
curl -s -o "$DIR/status.body" "http://127.0.0.1:$PORT_new/api/index-status"

PORT_py=$(free_port)
$PY - "$PORT_py" "$DIR/status.body" "$SRC/web/$STATIC_NAME" "$STATIC_NAME" > /dev/null 2>&1 <<'EOF' &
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
wait_ready "$PORT_py"

run_wrk() {  # name port path
  local out rps p50 p99 non2xx errors
  out=$(wrk -t4 -c64 -d10s --latency "http://127.0.0.1:$2$3")
  rps=$(echo "$out" | awk '/Requests\/sec/ {print $2}')
  p50=$(echo "$out" | awk '$1 == "50%" {print $2}')
  p99=$(echo "$out" | awk '$1 == "99%" {print $2}')
  non2xx=$(echo "$out" | awk '/Non-2xx/ {print $NF}')
  errors=$(echo "$out" | awk '/Socket errors/ {sub(/.*Socket errors: /, ""); print}')
  printf '  %-10s %12s req/s  p50 %-9s p99 %-9s non-2xx %-4s socket errors: %s\n' \
    "$1" "$rps" "$p50" "$p99" "${non2xx:-0}" "${errors:-none}"
  echo "$rps" > "$DIR/rps-$1"
}

if [ "${SKIP_WRK:-0}" != 1 ]; then
  echo
  echo "1. wrk -t4 -c64 -d10s --latency"
  for path in /api/index-status "/static/$STATIC_NAME"; do
    echo "GET $path"
    run_wrk new "$PORT_new" "$path"
    run_wrk reference "$PORT_ref" "$path"
    run_wrk python "$PORT_py" "$path"
    $PY -c "import sys; n,r,p=(float(open(f).read()) for f in sys.argv[1:]); print(f'  new/reference {n/r:.2f}x   new/python {n/p:.1f}x')" \
      "$DIR/rps-new" "$DIR/rps-reference" "$DIR/rps-python"
  done
fi

[ "${SKIP_SLOW:-0}" = 1 ] && exit 0
echo
echo "2. 300 partial heads + 300 slow uploads (1 byte / 5 s) + 10,000 silent connections;"
echo "   probe: 200 x GET /api/index-status from 127.0.0.2, alone and while they are held"
report() {  # label json
  $PY - "$1" "$2" <<'EOF'
import json, sys
label, r = sys.argv[1], json.loads(sys.argv[2])
a, l = r["alone"], r["loaded"]
print(f"  {label}")
print(f"    probe alone  p50 {a['p50_ms']:8.3f} ms  p99 {a['p99_ms']:8.3f} ms  statuses {a['statuses']}")
print(f"    probe loaded p50 {l['p50_ms']:8.3f} ms  p99 {l['p99_ms']:8.3f} ms  statuses {l['statuses']}")
print(f"    server RSS {r['rss_before_mib']} MiB before, {r['rss_peak_mib']} MiB peak")
for kind, c in r["clients"].items():
    print(f"    {kind:8s} got {c['got']}  latest at {c['latest_sec']} s")
EOF
}
for mode in one spread; do
  for name in new ref; do
    port_var="PORT_$name" pid_var="PID_$name"
    label="$name, slow clients from $([ "$mode" = one ] && echo "127.0.0.1" || echo "10 addresses (silent ones from 100)")"
    report "$label" "$($PY "$SRC/bench/slow_clients.py" "${!port_var}" "${!pid_var}" "$mode")"
  done
done
