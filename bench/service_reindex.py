#!/usr/bin/python3
"""The service's full reindex of a large library: its peak and idle resident size, search
latency while it runs, and GET /api/folders.

Usage: /usr/bin/python3 bench/service_reindex.py --zuno build/zuno --lib /path/to/library
       [--searchers 2] [--json out.json]

Starts a real `zuno serve` on 127.0.0.1 over a fresh data folder, signs in as the administrator,
measures its idle size, starts POST /api/reindex, samples VmRSS every 0.1 s until the run ends
while `--searchers` clients search with a picture from the library back to back (latency of each
POST /api/search), then measures the idle size again after the run has settled, and times
GET /api/folders 50 times. Last, a fresh service is started on the same data folder and index,
searched a few times (so that it holds the same search cache) and measured idle: the idle size
after the run less this one is what the run left behind. A library made by
`bench/index_scale.py --phase make` serves well.
"""
import argparse
import json
import os
import random
import shutil
import statistics
import sys
import threading
import time
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import memory_runs as m  # noqa: E402


def percentile(values, p):
    if not values:
        return 0.0
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100.0 * (len(values) - 1))))]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--zuno", default="build/zuno")
    ap.add_argument("--lib", required=True)
    ap.add_argument("--dir", default="/tmp/zuno-service-reindex")
    ap.add_argument("--searchers", type=int, default=2)
    ap.add_argument("--json", default="")
    args = ap.parse_args()
    zuno = os.path.abspath(args.zuno)
    base = os.path.join(args.dir, uuid.uuid4().hex[:8])
    data, db = os.path.join(base, "data"), os.path.join(base, "index.sqlite3")
    os.makedirs(base)
    queries = []
    for folder, _, names in os.walk(args.lib):
        for n in names:
            if n.lower().endswith(".jpg") and len(queries) < 8:
                with open(os.path.join(folder, n), "rb") as f:
                    queries.append(f.read())
        if len(queries) >= 8:
            break
    proc = None
    out = {"nproc": os.cpu_count(), "load_before": os.getloadavg()}
    try:
        proc, client = m.start_service(zuno, data, db, args.lib, "")
        m.sign_in(client)
        status, answer = client.call("POST", "/api/set-cache-root",
                                     {"cache_root": os.path.join(base, "cache"), "kind": "local"})
        if status != 200:
            sys.exit("set-cache-root answered %d: %s" % (status, answer))
        out["start_mb"] = m.settle(proc.pid)
        status, answer = client.call("POST", "/api/reindex", {})
        if status != 200:
            sys.exit("reindex answered %d: %s" % (status, answer))
        done = threading.Event()
        latencies = []

        def searcher(k):
            c = m.Client(int(client.base.rsplit(":", 1)[1]))
            c.opener = client.opener  # the same session
            rnd = random.Random(k)
            while not done.is_set():
                t = time.perf_counter()
                status, _ = c.search(queries[rnd.randrange(len(queries))])
                if status == 200:
                    latencies.append((time.perf_counter() - t) * 1000.0)

        threads = [threading.Thread(target=searcher, args=(k,), daemon=True) for k in range(args.searchers)]
        for t in threads:
            t.start()
        peak = 0.0
        started = time.time()
        while True:
            peak = max(peak, m.rss_mb(proc.pid))
            _, st = client.call("GET", "/api/index-status")
            if not st.get("running") and time.time() - started > 1:
                break
            time.sleep(0.1)
        out["reindex_s"] = round(time.time() - started, 1)
        done.set()
        for t in threads:
            t.join()
        out["summary"] = st.get("message", "")
        out["peak_mb"] = round(peak, 1)
        out["searches"] = len(latencies)
        out["search_p50_ms"] = round(percentile(latencies, 50), 1)
        out["search_p99_ms"] = round(percentile(latencies, 99), 1)
        out["search_max_ms"] = round(max(latencies) if latencies else 0, 1)
        out["idle_after_mb"] = round(m.settle(proc.pid, 10.0), 1)
        times = []
        for _ in range(50):
            t = time.perf_counter()
            status, _ = client.call("GET", "/api/folders")
            times.append((time.perf_counter() - t) * 1000.0)
        out["folders_p50_ms"] = round(statistics.median(times), 1)
        out["folders_p99_ms"] = round(percentile(times, 99), 1)
        proc.kill()
        proc.wait()
        proc, client = m.start_service(zuno, data, db, args.lib, "")
        m.sign_in(client)
        for q in queries:
            client.search(q)
        out["fresh_same_index_mb"] = round(m.settle(proc.pid, 10.0), 1)
        out["left_behind_mb"] = round(out["idle_after_mb"] - out["fresh_same_index_mb"], 1)
        out["load_after"] = os.getloadavg()
        print(json.dumps(out, ensure_ascii=False, indent=1))
        if args.json:
            with open(args.json, "w") as f:
                json.dump(out, f, ensure_ascii=False, indent=1)
    finally:
        if proc:
            proc.kill()
            proc.wait()
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
