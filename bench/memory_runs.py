#!/usr/bin/python3
"""Resident memory of a real `zuno serve` over many new-only index runs on a changing library.

Usage: /usr/bin/python3 bench/memory_runs.py --zuno build/zuno [--runs 1200] [--every 100]
       [--files 300] [--dir /tmp/zuno-memory] [--preload /usr/lib/x86_64-linux-gnu/libjemalloc.so.2]
       [--json out.json]

Before each run 5 files are deleted and 5 new ones added; each run is POST /api/reindex-new,
followed until /api/index-status says it ended. Every `--every` runs the service's idle resident
size (VmRSS) is printed. At the end a freshly started service over the same data builds the same
search cache (one search in each), and the two idle sizes are compared: the goal is within 15 %.
`--preload` runs both services with another allocator (LD_PRELOAD), for side-by-side figures.
Everything runs on 127.0.0.1 and is removed afterwards.
"""
import argparse
import http.cookiejar
import io
import json
import os
import random
import shutil
import subprocess
import sys
import time
import urllib.request
import uuid

import numpy as np

from benchlib import free_port, wave_picture

ADMIN_PHONE = "13800000000"
FIRST_PASSWORD = "bench-initial-1"
PASSWORD = "bench-password-2"


def picture_bytes(rng, w, h):
    buf = io.BytesIO()
    wave_picture(rng, w, h).save(buf, "JPEG", quality=85)
    return buf.getvalue()


class Client:
    def __init__(self, port):
        self.base = "http://127.0.0.1:%d" % port
        self.opener = urllib.request.build_opener(
            urllib.request.HTTPCookieProcessor(http.cookiejar.CookieJar()))

    def call(self, method, path, body=None, ctype="application/json"):
        data = None
        headers = {}
        if body is not None:
            data = json.dumps(body).encode() if ctype == "application/json" else body
            headers["Content-Type"] = ctype
        req = urllib.request.Request(self.base + path, data=data, method=method, headers=headers)
        try:
            with self.opener.open(req, timeout=120) as r:
                return r.status, json.loads(r.read() or b"{}")
        except urllib.error.HTTPError as e:
            return e.code, json.loads(e.read() or b"{}")

    def search(self, jpeg):
        boundary = uuid.uuid4().hex
        body = (("--%s\r\nContent-Disposition: form-data; name=\"image\"; filename=\"q.jpg\"\r\n"
                 "Content-Type: image/jpeg\r\n\r\n" % boundary).encode() + jpeg +
                ("\r\n--%s--\r\n" % boundary).encode())
        return self.call("POST", "/api/search", body, "multipart/form-data; boundary=" + boundary)


def start_service(zuno, data, db, lib, preload):
    port = free_port()
    env = dict(os.environ, ZUNO_DATA_DIR=data, ZUNO_ADMIN_PASSWORD=FIRST_PASSWORD,
               AUTO_INDEX_INTERVAL_SECONDS="0")
    env.pop("LD_PRELOAD", None)
    if preload:
        env["LD_PRELOAD"] = preload
    proc = subprocess.Popen([zuno, "--root", lib, "--db", db, "serve", "--host", "127.0.0.1",
                             "--port", str(port)], env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    client = Client(port)
    for _ in range(600):
        try:
            if client.call("GET", "/api/version")[0] == 200:
                break
        except OSError:
            time.sleep(0.05)
    else:
        proc.kill()
        sys.exit("the service did not start")
    return proc, client


def sign_in(client):
    for password in (PASSWORD, FIRST_PASSWORD):
        status, _ = client.call("POST", "/api/login", {"method": "password", "phone": ADMIN_PHONE,
                                                       "password": password})
        if status == 200:
            break
    else:
        sys.exit("sign-in failed")
    if password == FIRST_PASSWORD:
        status, answer = client.call("POST", "/api/change-password",
                                     {"old_password": FIRST_PASSWORD, "new_password": PASSWORD})
        if status != 200:
            sys.exit("password change failed: %s" % answer)


def rss_mb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def wait_run(client, path):
    while True:
        status, answer = client.call("POST", path, {})
        if status == 200:
            break
        if status != 409:
            sys.exit("%s answered %d: %s" % (path, status, answer))
        time.sleep(0.05)
    while True:
        _, st = client.call("GET", "/api/index-status")
        if not st.get("running"):
            return st
        time.sleep(0.02)


def rss_parts_mb(pid):
    """(anonymous, file-backed) resident sizes."""
    parts = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(("RssAnon:", "RssFile:")):
                parts[line.split(":")[0]] = int(line.split()[1]) / 1024.0
    return parts.get("RssAnon", 0.0), parts.get("RssFile", 0.0)


def settle(pid, seconds=2.0):
    """Idle size: the service is left alone until its size stops moving."""
    time.sleep(seconds)
    return rss_mb(pid)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--zuno", default="build/zuno")
    ap.add_argument("--dir", default="/tmp/zuno-memory")
    ap.add_argument("--runs", type=int, default=1200)
    ap.add_argument("--every", type=int, default=100)
    ap.add_argument("--files", type=int, default=300)
    ap.add_argument("--preload", default="")
    ap.add_argument("--json", default="")
    ap.add_argument("--env", action="append", default=[], help="NAME=value for both services (allocator tunables)")
    args = ap.parse_args()
    for item in args.env:
        name, _, value = item.partition("=")
        os.environ[name] = value
    zuno = os.path.abspath(args.zuno)
    base = os.path.join(args.dir, uuid.uuid4().hex[:8])
    lib, data, db = os.path.join(base, "lib"), os.path.join(base, "data"), os.path.join(base, "index.sqlite3")
    rng = np.random.default_rng(3)
    rnd = random.Random(4)
    # Mostly ordinary pictures, one in four a large photograph (their decode buffers are what an
    # allocator keeps).
    pool = [picture_bytes(rng, int(rng.integers(2400, 3600)), int(rng.integers(1600, 2400))) if i % 4 == 0
            else picture_bytes(rng, int(rng.integers(300, 900)), int(rng.integers(200, 700))) for i in range(60)]
    folders = ["set%02d" % i for i in range(12)]
    for f in folders:
        os.makedirs(os.path.join(lib, f))
    files = []
    serial = 0

    def add_file():
        nonlocal serial
        path = os.path.join(lib, rnd.choice(folders), "img%06d.jpg" % serial)
        serial += 1
        # A few bytes of its own make every file a new picture version (its own cache name).
        with open(path, "wb") as out:
            out.write(pool[serial % len(pool)] + serial.to_bytes(4, "little"))
        files.append(path)

    for _ in range(args.files):
        add_file()
    procs = []
    curve = []
    try:
        proc, client = start_service(zuno, data, db, lib, args.preload)
        procs.append(proc)
        sign_in(client)
        status, answer = client.call("POST", "/api/set-cache-root",
                                     {"cache_root": os.path.join(base, "cache"), "kind": "local"})
        if status != 200:
            sys.exit("set-cache-root answered %d: %s" % (status, answer))
        wait_run(client, "/api/reindex-new")
        query = pool[0]
        client.search(query)
        start_rss = settle(proc.pid)
        curve.append((0, round(start_rss, 1)))
        print("nproc %d, load %s; allocator: %s" % (os.cpu_count(), " ".join("%.1f" % x for x in os.getloadavg()),
                                                   (args.preload or "glibc") + "".join(" " + e for e in args.env)), flush=True)
        print("runs  idle RSS MB", flush=True)
        print("%4d  %.1f" % (0, start_rss), flush=True)
        for run in range(1, args.runs + 1):
            for _ in range(5):
                os.remove(files.pop(rnd.randrange(len(files))))
            for _ in range(5):
                add_file()
            wait_run(client, "/api/reindex-new")
            if run % args.every == 0:
                client.search(query)
                value = settle(proc.pid)
                curve.append((run, round(value, 1)))
                print("%4d  %.1f" % (run, value), flush=True)
        long_rss = curve[-1][1]
        long_parts = rss_parts_mb(proc.pid)
        proc.terminate()
        proc.wait(timeout=30)
        procs.pop()

        fresh, fresh_client = start_service(zuno, data, db, lib, args.preload)
        procs.append(fresh)
        sign_in(fresh_client)
        fresh_client.search(query)
        fresh_rss = settle(fresh.pid)
        ratio = long_rss / fresh_rss if fresh_rss else 0
        fresh_parts = rss_parts_mb(fresh.pid)
        print("anonymous / file-backed: after the runs %.1f / %.1f MB, fresh %.1f / %.1f MB"
              % (long_parts + fresh_parts), flush=True)
        print("after %d runs: %.1f MB idle; fresh service with the same search cache: %.1f MB; ratio %.3f (goal <= 1.15)"
              % (args.runs, long_rss, fresh_rss, ratio), flush=True)
        if args.json:
            with open(args.json, "w") as out:
                json.dump({"allocator": args.preload or "glibc", "env": args.env, "curve": curve, "fresh_mb": fresh_rss,
                           "ratio": ratio, "nproc": os.cpu_count()}, out, indent=1)
    finally:
        for p in procs:
            p.kill()
            p.wait()
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
