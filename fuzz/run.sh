#!/bin/sh
# Runs the fuzz targets of fuzz/out (fuzz/build.sh) at once, each on a scratch copy of its seeds
# (fuzz/seeds/NAME, or fuzz/corpus/NAME from make_seeds.py for the decoders), for SECONDS each
# (default 60). Fails when any target finds a crash, a leak or a time-out; the input is left in
# fuzz/logs-run/ beside the target's log.
#   fuzz/run.sh [SECONDS] [TARGET...]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
seconds=${1:-60}
[ $# -gt 0 ] && shift
targets=${*:-"http_parse json_body multipart router"}
logs="$here/logs-run"
scratch="$here/corpus-run"
mkdir -p "$logs" "$scratch"
pids=""
for t in $targets; do
  seeds="$here/seeds/$t"
  [ -d "$seeds" ] || seeds="$here/corpus/$t"
  mkdir -p "$scratch/$t"
  "$here/out/${t}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$logs/$t-" "$scratch/$t" "$seeds" >"$logs/$t.log" 2>&1 &
  pids="$pids $!"
done
failed=0
for p in $pids; do
  wait "$p" || failed=1
done
for t in $targets; do
  printf '%s: %s\n' "$t" "$(grep -E '^(Done|stat::number_of_executed_units)' "$logs/$t.log" | tail -1)"
done
if [ "$failed" -ne 0 ]; then
  echo "fuzzing found a problem; see $logs" >&2
  exit 1
fi
