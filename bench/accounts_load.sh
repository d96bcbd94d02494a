#!/usr/bin/env bash
# Load figures of the accounts on a running `zuno serve`: password-login throughput over 8
# connections, and the latency of /api/auth-status with 2,000 live sessions (1,000 accounts
# signed in twice). Everything runs against 127.0.0.1 in a temporary data directory.
#
#   bench/accounts_load.sh [build-dir] [seconds]
set -euo pipefail
BUILD=${1:-build}
SECONDS_EACH=${2:-10}
HERE=$(cd "$(dirname "$0")" && pwd)
ZUNO=$(cd "$BUILD" && pwd)/zuno
WORK=$(mktemp -d)
PY=/usr/bin/python3
trap 'kill "$SERVER" 2>/dev/null || true; wait "$SERVER" 2>/dev/null || true; rm -rf "$WORK"' EXIT

PORT=$($PY -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$WORK/data" "$WORK/library"
ZUNO_DATA_DIR="$WORK/data" ZUNO_ADMIN_PHONE=13800000000 ZUNO_ADMIN_PASSWORD=bench-initial-pw \
  AUTO_INDEX_INTERVAL_SECONDS=0 "$ZUNO" --root "$WORK/library" serve --host 127.0.0.1 --port "$PORT" \
  >"$WORK/server.log" 2>&1 &
SERVER=$!
BASE="http://127.0.0.1:$PORT"
for _ in $(seq 100); do
  curl -fs "$BASE/api/version" >/dev/null 2>&1 && break
  sleep 0.1
done

# Accounts and sessions: the administrator creates 1,000 accounts; each signs in twice.
$PY - "$BASE" "$WORK/tokens.txt" <<'PY'
import json, sys, urllib.request
base, out = sys.argv[1], sys.argv[2]
def post(path, body, cookie=None):
    req = urllib.request.Request(base + path, json.dumps(body).encode(), {"Content-Type": "application/json"})
    if cookie: req.add_header("Cookie", cookie)
    with urllib.request.urlopen(req) as r:
        set_cookie = r.headers.get("Set-Cookie") or ""
        return json.loads(r.read()), set_cookie.split(";")[0]
_, admin = post("/api/login", {"method": "admin", "phone": "13800000000", "password": "bench-initial-pw"})
post("/api/change-password", {"old_password": "bench-initial-pw", "new_password": "bench-admin-pw"}, admin)
tokens = []
for i in range(1000):
    phone = "139%08d" % i
    post("/api/user-create", {"phone": phone, "password": "bench-pw-1"}, admin)
    for _ in range(2):
        _, cookie = post("/api/login", {"method": "password", "phone": phone, "password": "bench-pw-1"})
        tokens.append(cookie.split("=", 1)[1])
post("/api/user-create", {"phone": "13999999999", "password": "bench-pw-1"}, admin)
open(out, "w").write("\n".join(tokens) + "\n")
print("live sessions:", len(tokens))
PY

cat >"$WORK/login.lua" <<'LUA'
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"method":"password","phone":"13999999999","password":"bench-pw-1"}'
LUA
cat >"$WORK/status.lua" <<LUA
local tokens = {}
for line in io.lines("$WORK/tokens.txt") do tokens[#tokens + 1] = line end
math.randomseed(7)
request = function()
  local t = tokens[math.random(#tokens)]
  return wrk.format("GET", "/api/auth-status", {["Cookie"] = "zuno_session=" .. t})
end
LUA

echo "nproc: $(nproc)"
echo "== password login, 8 connections, ${SECONDS_EACH}s =="
wrk -t${LOGIN_THREADS:-8} -c${LOGIN_THREADS:-8} -d"${SECONDS_EACH}s" --latency -s "$WORK/login.lua" "$BASE/api/login"
echo "== GET /api/auth-status, 2,000 live sessions, 8 connections, ${SECONDS_EACH}s =="
wrk -t8 -c8 -d"${SECONDS_EACH}s" --latency -s "$WORK/status.lua" "$BASE/api/auth-status"
