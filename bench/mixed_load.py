#!/usr/bin/python3
"""Resident memory of a real `zuno serve` after a long mixed load, against a fresh service.

Usage: /usr/bin/python3 bench/mixed_load.py --zuno build/zuno [--minutes 30] [--files 300]
       [--searchers 4] [--dir /tmp/zuno-mixed] [--preload LIB] [--json out.json]

For `--minutes`, all at once on 127.0.0.1:
- searchers, each signed in as its own account from its own address (127.0.1.x): ordinary query
  pictures (library files and new ones; some with `variants=1`, some with `crops=1`), then the
  thumbnails of the first results and one preview;
- one client sending huge queries: an 8000x8000 JPEG and an 8000x8000 PNG (within the pixel and
  body limits), a PNG whose header claims 20000x20000 (refused: 400), and now and then a body over
  `ZUNO_MAX_BODY_MB` (refused: 413);
- sign-ins: good passwords of other accounts from ever new addresses (127.2.x.y), sign-outs, wrong
  passwords at existing accounts spaced so that no account or address reaches its lockout, wrong
  passwords at unknown phones;
- index runs over a changing library: before each, 5 files deleted, 5 added and one overwritten
  in place; new-only runs (POST /api/reindex-new), every 10th a full one (POST /api/reindex).
The resident size (VmRSS) and the answers are printed every minute. Then the service is left idle
and its size is compared with a freshly started service over the same final data that has built
the same search cache (signed in, one search): the goal is within 15 %.
Everything runs on loopback and is removed afterwards.
"""
import argparse
import collections
import http.client
import io
import json
import os
import random
import shutil
import socket
import struct
import subprocess
import sys
import threading
import time
import uuid
import zlib

import numpy as np
from PIL import Image

from benchlib import free_port, wave_picture

ADMIN_PHONE = "13800000000"
FIRST_PASSWORD = "bench-initial-1"
ADMIN_PASSWORD = "bench-password-2"
USER_PASSWORD = "bench-user-pw-3"
MAX_BODY_MB = 128


def encoded(img, fmt, **kw):
    buf = io.BytesIO()
    img.save(buf, fmt, **kw)
    return buf.getvalue()


def png_claiming(width, height):
    """A small PNG whose header claims width x height (refused before any pixel is decoded)."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    ihdr = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(b"\0" * 64))
            + chunk(b"IEND", b""))


def multipart(fields, image, filename):
    boundary = uuid.uuid4().hex
    out = []
    for name, value in fields.items():
        out.append(("--%s\r\nContent-Disposition: form-data; name=\"%s\"\r\n\r\n%s\r\n"
                    % (boundary, name, value)).encode())
    out.append(("--%s\r\nContent-Disposition: form-data; name=\"image\"; filename=\"%s\"\r\n"
                "Content-Type: application/octet-stream\r\n\r\n" % (boundary, filename)).encode())
    out.append(image)
    out.append(("\r\n--%s--\r\n" % boundary).encode())
    return b"".join(out), "multipart/form-data; boundary=" + boundary


class Tally:
    """Answers by kind and status, for the whole run and for the current minute."""

    def __init__(self):
        self.lock = threading.Lock()
        self.total = collections.Counter()
        self.minute = collections.Counter()

    def add(self, kind, status):
        with self.lock:
            self.total[(kind, status)] += 1
            self.minute[(kind, status)] += 1

    def take_minute(self):
        with self.lock:
            out, self.minute = self.minute, collections.Counter()
            return out


def summary(counter):
    kinds = collections.defaultdict(list)
    for (kind, status), n in sorted(counter.items(), key=lambda kv: (kv[0][0], str(kv[0][1]))):
        kinds[kind].append("%s:%d" % (status, n))
    return "; ".join("%s %s" % (k, " ".join(v)) for k, v in kinds.items())


class Client:
    """One signed-in (or not) browser: its own source address and cookie."""

    def __init__(self, port, address="127.0.0.1", tally=None):
        self.port = port
        self.address = address
        self.cookie = ""
        self.tally = tally

    def call(self, method, path, body=None, ctype="application/json", kind=None, timeout=300):
        headers = {"Connection": "close"}
        data = None
        if body is not None:
            data = json.dumps(body).encode() if ctype == "application/json" else body
            headers["Content-Type"] = ctype
        if self.cookie:
            headers["Cookie"] = self.cookie
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout,
                                          source_address=(self.address, 0))
        try:
            conn.request(method, path, body=data, headers=headers)
            r = conn.getresponse()
            raw = r.read()
            status = r.status
            set_cookie = r.getheader("Set-Cookie")
            if set_cookie and set_cookie.split(";")[0].split("=", 1)[1:] != [""]:
                self.cookie = set_cookie.split(";")[0]
        except (OSError, http.client.HTTPException) as e:
            status, raw = "conn-" + type(e).__name__, b""
        finally:
            conn.close()
        if self.tally and kind:
            self.tally.add(kind, status)
        answer = {}
        if raw[:1] in (b"{", b"["):
            try:
                answer = json.loads(raw)
            except ValueError:
                pass
        return status, answer

    def login(self, phone, password, kind=None):
        status, answer = self.call("POST", "/api/login", {"method": "password", "phone": phone,
                                                          "password": password}, kind=kind)
        return status, answer

    def search(self, image, filename, kind, **fields):
        body, ctype = multipart({k: str(v) for k, v in fields.items()}, image, filename)
        return self.call("POST", "/api/search", body, ctype, kind=kind)

    def oversize_upload(self, megabytes, kind):
        """A search upload over the body limit: the answer is 413, usually before the body is sent."""
        boundary = uuid.uuid4().hex
        sock = socket.create_connection(("127.0.0.1", self.port), timeout=60,
                                        source_address=(self.address, 0))
        status = "none"
        try:
            head = ("POST /api/search HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                    "Cookie: %s\r\nContent-Type: multipart/form-data; boundary=%s\r\n"
                    "Content-Length: %d\r\n\r\n" % (self.cookie, boundary, megabytes << 20))
            sock.sendall(head.encode())
            chunk = b"\0" * (1 << 20)
            try:
                for _ in range(megabytes):
                    sock.sendall(chunk)
            except OSError:
                pass
            data = b""
            try:
                while True:
                    got = sock.recv(65536)
                    if not got:
                        break
                    data += got
            except OSError:
                pass
            if data.startswith(b"HTTP/"):
                status = int(data.split()[1])
        finally:
            sock.close()
        if self.tally:
            self.tally.add(kind, status)
        return status


def rss_parts(pid):
    out = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(("VmRSS:", "RssAnon:", "RssFile:", "VmHWM:", "Threads:")):
                key, value = line.split(":", 1)
                out[key] = int(value.split()[0]) / (1024.0 if key != "Threads" else 1)
    return out


def anon_by_kind(pid):
    """Anonymous resident MB by kind of mapping: the main heap, the allocator's other arenas
    (their heaps start on a 64 MiB boundary), thread stacks (8 MiB, after a guard page) and
    the rest (large blocks mapped on their own, libraries' data)."""
    kinds = collections.Counter()
    kind = ""
    previous_guard_end = -1
    with open("/proc/%d/smaps" % pid) as f:
        for line in f:
            fields = line.split()
            if len(fields) >= 5 and "-" in fields[0] and not fields[0].endswith(":"):
                lo, hi = (int(x, 16) for x in fields[0].split("-"))
                perms, name = fields[1], (fields[5] if len(fields) > 5 else "")
                if name == "[heap]":
                    kind = "main heap"
                elif name:
                    kind = "stack and files" if name.startswith("/") or name.startswith("[stack") else "other"
                elif lo % (64 << 20) == 0:
                    kind = "arenas"
                elif hi - lo == 8 << 20 and lo == previous_guard_end:
                    kind = "thread stacks"
                else:
                    kind = "other"
                previous_guard_end = hi if perms.startswith("---") and hi - lo == 4096 else -1
            elif fields[0] == "Anonymous:":
                kinds[kind] += int(fields[1]) / 1024.0
    return kinds


def idle_rss(pid, seconds=3.0):
    """Idle size: the service is left alone until its size stops moving."""
    time.sleep(seconds)
    last = rss_parts(pid)["VmRSS"]
    for _ in range(20):
        time.sleep(1.0)
        now = rss_parts(pid)["VmRSS"]
        if abs(now - last) < 0.5:
            break
        last = now
    return rss_parts(pid)


def start_service(zuno, data, db, lib, preload, log):
    port = free_port()
    env = dict(os.environ, ZUNO_DATA_DIR=data, ZUNO_ADMIN_PASSWORD=FIRST_PASSWORD,
               ZUNO_ADMIN_PHONE=ADMIN_PHONE, AUTO_INDEX_INTERVAL_SECONDS="0",
               ZUNO_MAX_BODY_MB=str(MAX_BODY_MB))
    env.pop("LD_PRELOAD", None)
    if preload:
        env["LD_PRELOAD"] = preload
    proc = subprocess.Popen([zuno, "--root", lib, "--db", db, "serve", "--host", "127.0.0.1",
                             "--port", str(port)], env=env, stdout=log, stderr=log)
    client = Client(port)
    for _ in range(600):
        if client.call("GET", "/api/version", timeout=5)[0] == 200:
            break
        if proc.poll() is not None:
            sys.exit("the service exited with %d" % proc.returncode)
        time.sleep(0.05)
    else:
        proc.kill()
        sys.exit("the service did not start")
    return proc, port


def admin_client(port):
    admin = Client(port)
    status, answer = admin.login(ADMIN_PHONE, ADMIN_PASSWORD)
    if status != 200:
        status, answer = admin.login(ADMIN_PHONE, FIRST_PASSWORD)
        if status != 200:
            sys.exit("administrator sign-in answered %s: %s" % (status, answer))
        status, answer = admin.call("POST", "/api/change-password",
                                    {"old_password": FIRST_PASSWORD, "new_password": ADMIN_PASSWORD})
        if status != 200:
            sys.exit("password change answered %s: %s" % (status, answer))
    return admin


def run_index(client, path, stop_at=None):
    """Starts a run (waiting while another one is active) and follows it until it ends."""
    while True:
        status, answer = client.call("POST", path, {}, kind="index-start")
        if status == 200:
            break
        if status != 409:
            raise RuntimeError("%s answered %s: %s" % (path, status, answer))
        time.sleep(0.1)
    while True:
        status, st = client.call("GET", "/api/index-status")
        if status == 200 and not st.get("running"):
            return st
        time.sleep(0.05)


class Library:
    def __init__(self, root, rng, count):
        self.root = root
        self.rnd = random.Random(4)
        # Mostly ordinary pictures, one in four a large photograph.
        self.pool = [encoded(wave_picture(rng, int(rng.integers(2400, 3600)), int(rng.integers(1600, 2400))), "JPEG",
                             quality=85) if i % 4 == 0 else
                     encoded(wave_picture(rng, int(rng.integers(300, 900)), int(rng.integers(200, 700))), "JPEG",
                             quality=85) for i in range(60)]
        self.folders = ["set%02d" % i for i in range(12)]
        for f in self.folders:
            os.makedirs(os.path.join(root, f))
        self.files = []
        self.serial = 0
        self.lock = threading.Lock()
        for _ in range(count):
            self.add()

    def add(self):
        path = os.path.join(self.root, self.rnd.choice(self.folders), "img%06d.jpg" % self.serial)
        self.serial += 1
        with open(path, "wb") as out:  # a few bytes of its own: every file its own picture version
            out.write(self.pool[self.serial % len(self.pool)] + self.serial.to_bytes(4, "little"))
        self.files.append(path)

    def change(self):
        with self.lock:
            for _ in range(5):
                os.remove(self.files.pop(self.rnd.randrange(len(self.files))))
            for _ in range(5):
                self.add()
            path = self.rnd.choice(self.files)  # overwritten in place, same name
            self.serial += 1
            with open(path, "wb") as out:
                out.write(self.pool[self.serial % len(self.pool)] + self.serial.to_bytes(4, "little"))

    def sample(self):
        with self.lock:
            path = self.rnd.choice(self.files)
        try:
            with open(path, "rb") as f:
                return f.read()
        except OSError:
            return self.pool[0]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--zuno", default="build/zuno")
    ap.add_argument("--dir", default="/tmp/zuno-mixed")
    ap.add_argument("--minutes", type=float, default=30)
    ap.add_argument("--files", type=int, default=300)
    ap.add_argument("--searchers", type=int, default=4)
    ap.add_argument("--huge-side", type=int, default=8000)
    ap.add_argument("--preload", default="")
    ap.add_argument("--json", default="")
    ap.add_argument("--trim-probe", action="store_true",
                    help="also measure the loaded service after malloc_trim(0) called through gdb")
    ap.add_argument("--keep-log", default="", help="copy the service's log (with malloc_stats) here")
    args = ap.parse_args()
    zuno = os.path.abspath(args.zuno)
    base = os.path.join(args.dir, uuid.uuid4().hex[:8])
    lib, data, db = os.path.join(base, "lib"), os.path.join(base, "data"), os.path.join(base, "index.sqlite3")
    rng = np.random.default_rng(3)
    os.makedirs(base)
    log = open(os.path.join(base, "service.log"), "wb")
    procs = []
    try:
        library = Library(lib, rng, args.files)
        queries = [encoded(wave_picture(rng, int(rng.integers(400, 1400)), int(rng.integers(300, 1000))), "JPEG",
                           quality=88) for _ in range(8)]
        side = args.huge_side
        big = wave_picture(rng, 1000, 1000).resize((side, side), Image.BICUBIC)
        png = encoded(big, "PNG", compress_level=1)
        # The JPEG gets the grain of a photograph, so that it is as big as a real one.
        grain = np.asarray(big).copy()
        for top in range(0, side, 1000):
            block = grain[top:top + 1000].astype(np.int16) + rng.integers(-10, 11, grain[top:top + 1000].shape,
                                                                          dtype=np.int16)
            grain[top:top + 1000] = np.clip(block, 0, 255).astype(np.uint8)
        huge = [("huge.jpg", encoded(Image.fromarray(grain), "JPEG", quality=92)), ("huge.png", png)]
        del grain
        del big
        for name, blob in huge:
            if len(blob) > (MAX_BODY_MB << 20) - 4096:
                sys.exit("%s is %d bytes, over the body limit" % (name, len(blob)))
        claim = png_claiming(20000, 20000)

        proc, port = start_service(zuno, data, db, lib, args.preload, log)
        procs.append(proc)
        admin = admin_client(port)
        status, answer = admin.call("POST", "/api/set-cache-root",
                                    {"cache_root": os.path.join(base, "cache"), "kind": "local"})
        if status != 200:
            sys.exit("set-cache-root answered %s: %s" % (status, answer))
        # Accounts: one per searcher, 24 for the sign-in traffic.
        searcher_phones = ["1370000%04d" % i for i in range(args.searchers + 1)]
        other_phones = ["1390000%04d" % i for i in range(24)]
        for phone in searcher_phones + other_phones:
            status, answer = admin.call("POST", "/api/user-create", {"phone": phone, "password": USER_PASSWORD})
            if status != 200:
                sys.exit("user-create answered %s: %s" % (status, answer))
        run_index(admin, "/api/reindex")
        Client(port).call("GET", "/")  # the page itself, as a browser would
        first = Client(port)
        first.login(searcher_phones[0], USER_PASSWORD)
        first.search(queries[0], "q.jpg", "search")
        start = idle_rss(proc.pid)
        print("nproc %d, load %s; allocator: %s; %d files, %d searchers, huge side %d (JPEG %.1f MB, PNG %.1f MB)"
              % (os.cpu_count(), " ".join("%.1f" % x for x in os.getloadavg()), args.preload or "glibc",
                 args.files, args.searchers, side, len(huge[0][1]) / 1e6, len(huge[1][1]) / 1e6), flush=True)
        print("start (indexed, one search): %.1f MB idle" % start["VmRSS"], flush=True)

        tally = Tally()
        stop = threading.Event()
        errors = []
        runs = collections.Counter()

        def guarded(fn):
            def body():
                try:
                    fn()
                except Exception as e:  # the load stops and the failure is reported
                    errors.append("%s: %r" % (fn.__name__, e))
                    stop.set()
            return body

        def searcher(k):
            def searching():
                rnd = random.Random(100 + k)
                c = Client(port, "127.0.1.%d" % (k + 1), tally)
                c.login(searcher_phones[k + 1], USER_PASSWORD, kind="login-searcher")
                while not stop.is_set():
                    image = library.sample() if rnd.random() < 0.6 else rnd.choice(queries)
                    extra = {}
                    roll = rnd.random()
                    if roll < 0.15:
                        extra["variants"] = 1
                    elif roll < 0.25:
                        extra["crops"] = 1
                    status, answer = c.search(image, "q.jpg", "search", **extra)
                    if status == 401:
                        c.login(searcher_phones[k + 1], USER_PASSWORD, kind="login-searcher")
                        continue
                    for r in (answer.get("results") or [])[:8]:
                        c.call("GET", "/api/thumb?id=%s" % r.get("id"), kind="thumb")
                    if answer.get("results"):
                        c.call("GET", "/api/preview?id=%s" % answer["results"][0].get("id"), kind="preview")
            searching.__name__ = "searcher%d" % k
            return searching

        def huge_searcher():
            c = Client(port, "127.0.1.200", tally)
            c.login(searcher_phones[0], USER_PASSWORD, kind="login-searcher")
            n = 0
            while not stop.is_set():
                name, blob = huge[n % 2]
                c.search(blob, name, "search-huge")
                c.search(claim, "claim.png", "search-claim-20000")
                if n % 10 == 5:
                    c.oversize_upload(MAX_BODY_MB + 1, "search-over-body-limit")
                n += 1
                stop.wait(1.0)

        def signer():
            rnd = random.Random(7)
            serial = 0
            bad_at_accounts = 0
            while not stop.is_set():
                serial += 1
                # Every attempt from an address of its own: the per-address limits never bite.
                address = "127.2.%d.%d" % ((serial // 250) % 250 + 1, serial % 250 + 1)
                c = Client(port, address, tally)
                roll = rnd.random()
                if roll < 0.5:
                    status, _ = c.login(rnd.choice(other_phones), USER_PASSWORD, kind="login-good")
                    if status == 200:
                        c.call("GET", "/api/auth-status", kind="auth-status")
                        if rnd.random() < 0.5:
                            c.call("POST", "/api/logout", {}, kind="logout")
                elif roll < 0.8:
                    c.login("1350000%04d" % rnd.randrange(10000), "wrong-password", kind="login-unknown-phone")
                else:
                    # Wrong passwords at real accounts, in turn over all of them and at most one
                    # every 4 s: 24 accounts see one each every 96 s, under ten in ten minutes.
                    phone = other_phones[bad_at_accounts % len(other_phones)]
                    bad_at_accounts += 1
                    c.login(phone, "wrong-password", kind="login-bad-password")
                    stop.wait(4.0)
                stop.wait(0.05)

        def indexer():
            c = Client(port, "127.0.1.250", tally)
            c.cookie = admin.cookie
            n = 0
            while not stop.is_set():
                library.change()
                n += 1
                kind = "/api/reindex" if n % 10 == 0 else "/api/reindex-new"
                run_index(c, kind)
                runs[kind] += 1
                stop.wait(0.5)

        # Daemon threads: an interrupted benchmark ends without waiting for them.
        threads = [threading.Thread(target=guarded(searcher(k)), daemon=True) for k in range(args.searchers)]
        threads += [threading.Thread(target=guarded(f), daemon=True) for f in (huge_searcher, signer, indexer)]
        began = time.time()
        for t in threads:
            t.start()
        curve = [(0, round(start["VmRSS"], 1))]
        print("minute  RSS MB  peak MB  threads  answers this minute", flush=True)
        minute = 0
        while not stop.is_set() and minute < args.minutes:
            minute += 1
            stop.wait(max(0.0, began + 60 * min(minute, args.minutes) - time.time()))
            parts = rss_parts(proc.pid)
            curve.append((minute, round(parts["VmRSS"], 1)))
            print("%6d  %6.1f  %7.1f  %7d  %s" % (minute, parts["VmRSS"], parts["VmHWM"], parts["Threads"],
                                                  summary(tally.take_minute())), flush=True)
        stop.set()
        for t in threads:
            t.join()
        if errors:
            sys.exit("the load stopped: " + "; ".join(errors))
        elapsed = time.time() - began
        while admin.call("GET", "/api/index-status")[1].get("running"):
            time.sleep(0.1)
        # The same last step as the fresh service below: one ordinary search.
        first.search(queries[0], "q.jpg", "search")
        long_idle = idle_rss(proc.pid)
        peak = long_idle["VmHWM"]
        trimmed = None
        if args.trim_probe:
            # How much of the idle size is memory the allocator holds free: the same process
            # after malloc_trim(0), called from outside with gdb (malloc_stats goes to its log).
            subprocess.run(["gdb", "-p", str(proc.pid), "-batch", "-ex", "call (void)malloc_stats()",
                            "-ex", "call (int)malloc_trim(0)", "-ex", "call (void)malloc_stats()"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
            trimmed = idle_rss(proc.pid, 1.0)
            long_kinds = anon_by_kind(proc.pid)
        print("load ran %.1f min: %d new-only and %d full index runs; all answers: %s"
              % (elapsed / 60, runs["/api/reindex-new"], runs["/api/reindex"], summary(tally.total)), flush=True)
        proc.terminate()
        proc.wait(timeout=60)
        procs.pop()

        fresh, fresh_port = start_service(zuno, data, db, lib, args.preload, log)
        procs.append(fresh)
        c = Client(fresh_port)
        c.login(searcher_phones[0], USER_PASSWORD)
        c.search(queries[0], "q.jpg", "search")
        fresh_idle = idle_rss(fresh.pid)
        if args.trim_probe:
            subprocess.run(["gdb", "-p", str(fresh.pid), "-batch", "-ex", "call (void)malloc_stats()"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
        ratio = long_idle["VmRSS"] / fresh_idle["VmRSS"]
        print("idle MB               after the load  fresh")
        for key, label in (("VmRSS", "resident"), ("RssAnon", "  anonymous"), ("RssFile", "  file-backed")):
            print("%-20s  %14.1f  %5.1f" % (label, long_idle[key], fresh_idle[key]))
        if trimmed:
            print("after the load, then malloc_trim(0) from outside: %.1f MB (anonymous %.1f)"
                  % (trimmed["VmRSS"], trimmed["RssAnon"]))
            fresh_kinds = anon_by_kind(fresh.pid)
            for kind in sorted(set(long_kinds) | set(fresh_kinds)):
                print("  anonymous, %-14s %14.1f  %5.1f" % (kind, long_kinds[kind], fresh_kinds[kind]))
            print("threads               %14d  %5d" % (long_idle["Threads"], fresh_idle["Threads"]))
        print("peak during the load: %.1f MB; load average now %s" % (peak, " ".join("%.1f" % x for x in os.getloadavg())))
        print("ratio %.3f (goal <= 1.15)" % ratio, flush=True)
        if args.json:
            with open(args.json, "w") as out:
                json.dump({"allocator": args.preload or "glibc", "minutes": args.minutes, "curve": curve,
                           "long_idle": long_idle, "fresh_idle": fresh_idle, "ratio": ratio, "peak_mb": peak,
                           "runs": dict(runs), "answers": {"%s %s" % k: v for k, v in tally.total.items()},
                           "nproc": os.cpu_count()}, out, indent=1)
    finally:
        for p in procs:
            p.kill()
            p.wait()
        log.close()
        if args.keep_log:
            shutil.copy(os.path.join(base, "service.log"), args.keep_log)
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
