#!/usr/bin/env bash
# Unpacks zuno-windows-x64.zip (made by scripts/windows/package.sh when missing) into a fresh
# folder and runs it under Wine with a fresh prefix, so %APPDATA% is empty: `zuno.exe serve`
# must answer /api/version and the page with its data folder made under %APPDATA%\Zuno, then
# `zuno.exe` without a command (the service and the browser) must answer on port 8770.
set -euo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
cd "$here"
zip="${1:-$here/zuno-windows-x64.zip}"
[[ -f "$zip" ]] || bash scripts/windows/package.sh

work="$(mktemp -d "${TMPDIR:-/tmp}/zuno-package-check.XXXXXX")"
export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset ZUNO_DATA_DIR ZUNO_TESTING
pid=""
cleanup() {
  [[ -n "$pid" ]] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
(cd "$work" && unzip -q "$zip")
exe="$work/Zuno/zuno.exe"
for f in "$exe" "$work/Zuno/README.txt" "$work/Zuno/web/index.html"; do
  [[ -f "$f" ]] || { echo "package: FAILED: $f is not in the zip"; exit 1; }
done
wineboot -i >/dev/null 2>&1 || true
wineserver -w || true

# Waits for the program started as $pid to answer /api/version on port $1.
answers() {
  for _ in $(seq 1 120); do
    if curl -m 10 -fsS "http://127.0.0.1:$1/api/version" >"$work/version.json" 2>/dev/null; then return 0; fi
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.5
  done
  return 1
}
stop() { kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; pid=""; }

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
wine "$exe" serve --port "$port" >"$work/serve.txt" 2>&1 &
pid=$!
if ! answers "$port"; then echo "package: FAILED: serve did not answer"; cat "$work/serve.txt"; exit 1; fi
echo "package: serve answered $(cat "$work/version.json")"
page="$(curl -m 10 -fsS "http://127.0.0.1:$port/" || true)"
[[ "$page" == *"<html"* || "$page" == *"<!DOCTYPE"* || "$page" == *"<!doctype"* ]] ||
  { echo "package: FAILED: no page at /"; exit 1; }
stop
appdata="$(ls -d "$WINEPREFIX"/drive_c/users/*/AppData/Roaming/Zuno 2>/dev/null | head -1)"
[[ -n "$appdata" && -n "$(ls "$appdata")" ]] ||
  { echo "package: FAILED: no data folder under %APPDATA%\\Zuno"; exit 1; }
echo "package: data folder ${appdata#"$WINEPREFIX/"}"

if python3 -c 'import socket; s=socket.socket(); s.bind(("0.0.0.0",8770))' 2>/dev/null; then
  wine "$exe" >"$work/app.txt" 2>&1 &
  pid=$!
  if ! answers 8770; then echo "package: FAILED: zuno.exe without a command did not answer on 8770"; cat "$work/app.txt"; exit 1; fi
  grep -q "改用浏览器模式运行" "$work/app.txt" || { echo "package: FAILED: app did not say it uses the browser"; exit 1; }
  echo "package: zuno.exe without a command answered on 8770 in browser mode"
  stop
else
  echo "package: port 8770 is taken here: the check of zuno.exe without a command is skipped"
fi
echo "package: the zip runs under Wine with a fresh %APPDATA%"
