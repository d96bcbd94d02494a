#!/usr/bin/env python3
"""Stores and the runtime log under faults, against a real `zuno serve` on 127.0.0.1.

  crash: 20 rounds of up to 500 feedback posts (4 clients, 100 fresh accounts per round) and
         administrator tutorial saves, each round ended by kill -9 at a random moment; after every
         restart each acknowledged ticket and the last acknowledged tutorial must be in the files,
         both files must parse, and no temporary file of the killed process may be left.
  flood: 24,000 failed administrator logins with made-up phones from one address after one real
         failure: with the default limits (the address is locked after 20 failures) and with the
         limits out of the way (every attempt a counted failure). Prints the time taken, the log
         size and whether the first real failure is still in the log.

  /usr/bin/python3 bench/store_faults.py --zuno build/zuno [--rounds 20] [--posts 500] [--logins 24000]
"""
import argparse
import http.client
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

from benchlib import free_port

ADMIN = "13800000000"
INITIAL = "bench-initial-pw"
ADMIN_PW = "bench-admin-pw"


class Server:
    def __init__(self, zuno, work, env_extra=None):
        self.zuno, self.work, self.env_extra = zuno, work, env_extra or {}
        self.proc = None
        self.port = None

    def start(self):
        self.port = free_port()
        env = dict(os.environ, ZUNO_DATA_DIR=os.path.join(self.work, "data"), ZUNO_ADMIN_PHONE=ADMIN,
                   ZUNO_ADMIN_PASSWORD=INITIAL, AUTO_INDEX_INTERVAL_SECONDS="0", **self.env_extra)
        self.proc = subprocess.Popen(
            [self.zuno, "--root", os.path.join(self.work, "library"), "serve", "--host", "127.0.0.1",
             "--port", str(self.port)], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(200):
            try:
                status, _, _ = request(self.port, "GET", "/api/version")
                if status == 200:
                    return
            except OSError:
                pass
            time.sleep(0.05)
        raise RuntimeError("server did not start")

    def kill9(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait()


def request(port, method, path, body=None, cookie=None, conn=None):
    own = conn is None
    c = conn or http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    headers = {}
    data = None
    if body is not None:
        data = json.dumps(body).encode()
        headers["Content-Type"] = "application/json"
    if cookie:
        headers["Cookie"] = cookie
    c.request(method, path, data, headers)
    r = c.getresponse()
    text = r.read()
    set_cookie = (r.getheader("Set-Cookie") or "").split(";")[0]
    if own:
        c.close()
    try:
        answer = json.loads(text)
    except ValueError:
        answer = None
    return r.status, answer, set_cookie


def admin_cookie(port):
    status, answer, cookie = request(port, "POST", "/api/login", {"method": "admin", "phone": ADMIN, "password": ADMIN_PW})
    if status != 200:
        status, answer, cookie = request(port, "POST", "/api/login", {"method": "admin", "phone": ADMIN, "password": INITIAL})
        request(port, "POST", "/api/change-password", {"old_password": INITIAL, "new_password": ADMIN_PW}, cookie)
    return cookie


def read_json(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def crash(args):
    work = tempfile.mkdtemp(prefix="zuno-crash-")
    os.makedirs(os.path.join(work, "library"))
    server = Server(args.zuno, work)
    data = os.path.join(work, "data")
    lost_tickets = lost_tutorial = bad_files = stale_left = 0
    acknowledged_total = 0
    try:
        left_by_kills = 0
        for rnd in range(args.rounds):
            if os.path.isdir(data):
                left_by_kills += len([n for n in os.listdir(data) if ".tmp-" in n or n.endswith(".tmp")])
            server.start()
            leftovers = [n for n in os.listdir(data) if ".tmp-" in n or n.endswith(".tmp")]
            stale_left += len(leftovers)
            admin = admin_cookie(server.port)
            cookies = []
            for i in range(args.posts // 5):
                phone = "139%02d%06d" % (rnd, i)
                request(server.port, "POST", "/api/user-create", {"phone": phone, "password": "bench-pw-1"}, admin)
                _, _, c = request(server.port, "POST", "/api/login", {"method": "password", "phone": phone, "password": "bench-pw-1"})
                cookies.append(c)
            acked, tutorial_acked = [], [0]
            lock = threading.Lock()

            def poster(slot):
                conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=30)
                for n in range(slot, args.posts, 4):
                    try:
                        status, answer, _ = request(server.port, "POST", "/api/feedback",
                                                    {"content": "round %d ticket %d" % (rnd, n)}, cookies[n // 5], conn)
                    except (OSError, http.client.HTTPException):
                        return
                    if status == 200:
                        with lock:
                            acked.append(answer["item"]["id"])

            def tutor():
                version = 0
                while True:
                    version += 1
                    steps = [{"icon": "pin", "title": "round %d version %d" % (rnd, version), "body": "x" * 500}] * (1 + version % 7)
                    try:
                        status, _, _ = request(server.port, "POST", "/api/tutorial", {"steps": steps}, admin)
                    except (OSError, http.client.HTTPException):
                        return
                    if status == 200:
                        tutorial_acked[0] = version

            threads = [threading.Thread(target=poster, args=(s,)) for s in range(4)] + [threading.Thread(target=tutor)]
            for t in threads:
                t.start()
            time.sleep(random.uniform(0.05, args.kill_within))
            server.kill9()
            for t in threads:
                t.join()
            acknowledged_total += len(acked)
            try:
                stored = {t["id"] for t in read_json(os.path.join(data, "feedback.json"))}
            except (OSError, ValueError):
                bad_files += 1
                stored = set()
            missing = [i for i in acked if i not in stored]
            lost_tickets += len(missing)
            try:
                title = read_json(os.path.join(data, "tutorial.json"))["steps"][0]["title"]
                stored_version = int(title.split()[-1]) if title.startswith("round %d " % rnd) else 0
            except (OSError, ValueError, KeyError, IndexError):
                if tutorial_acked[0]:
                    bad_files += 1
                stored_version = 0
            if stored_version < tutorial_acked[0]:
                lost_tutorial += 1
            print("round %2d: %3d tickets acknowledged, %d missing; tutorial v%d acknowledged, v%d stored; %d stale temp files at start"
                  % (rnd + 1, len(acked), len(missing), tutorial_acked[0], stored_version, len(leftovers)))
        left_by_kills += len([n for n in os.listdir(data) if ".tmp-" in n or n.endswith(".tmp")])
        server.start()
        stale_left += len([n for n in os.listdir(data) if ".tmp-" in n or n.endswith(".tmp")])
        server.stop()
        print("temporary files left by the kills: %d (all removed at the next start)" % left_by_kills)
    finally:
        server.stop()
        shutil.rmtree(work, ignore_errors=True)
    print("crash: %d rounds, %d tickets acknowledged, %d lost, %d tutorial saves lost, %d unreadable files, "
          "%d temporary files found after a restart" % (args.rounds, acknowledged_total, lost_tickets, lost_tutorial,
                                                        bad_files, stale_left))
    return lost_tickets == 0 and lost_tutorial == 0 and bad_files == 0 and stale_left == 0


def flood_once(args, label, env_extra):
    work = tempfile.mkdtemp(prefix="zuno-flood-")
    os.makedirs(os.path.join(work, "library"))
    server = Server(args.zuno, work, env_extra)
    log = os.path.join(work, "data", "zuno-runtime.log.jsonl")
    try:
        server.start()
        request(server.port, "POST", "/api/login", {"method": "admin", "phone": ADMIN, "password": "the-real-wrong-guess"})
        statuses = {}
        lock = threading.Lock()

        def flooder(slot):
            conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=30)
            for n in range(slot, args.logins, 8):
                try:
                    status, _, _ = request(server.port, "POST", "/api/login",
                                           {"method": "admin", "phone": "137%08d" % n, "password": "x"}, None, conn)
                except (OSError, http.client.HTTPException):
                    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=30)
                    continue
                with lock:
                    statuses[status] = statuses.get(status, 0) + 1

        started = time.time()
        threads = [threading.Thread(target=flooder, args=(s,)) for s in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        took = time.time() - started
        time.sleep(61)  # the minute over, a read of the log writes the summaries
        request(server.port, "GET", "/api/runtime-logs", None, admin_cookie(server.port))
        with open(log, encoding="utf-8") as f:
            records = [json.loads(line) for line in f if line.strip()]
        failed = [r for r in records if r.get("event") == "login_failed"]
        first_kept = bool(failed) and failed[0].get("message") == "管理员密码不正确" and failed[0].get("phone") == ADMIN
        summaries = [r for r in records if r.get("count")]
        print("flood (%s): %d logins in %.1f s (%.0f/s), answers %s; log %d bytes, %d records, rotated: %s; "
              "first real failure kept: %s; summaries: %s"
              % (label, sum(statuses.values()), took, sum(statuses.values()) / took, statuses, os.path.getsize(log),
                 len(records), os.path.exists(log + ".1"), first_kept,
                 ", ".join("%s %s×%d" % (r["event"], r.get("client"), r["count"]) for r in summaries)))
        return first_kept and not os.path.exists(log + ".1")
    finally:
        server.stop()
        shutil.rmtree(work, ignore_errors=True)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--zuno", default="build/zuno")
    p.add_argument("--rounds", type=int, default=20)
    p.add_argument("--posts", type=int, default=500)
    p.add_argument("--logins", type=int, default=24000)
    p.add_argument("--kill-within", type=float, default=8.0)
    p.add_argument("--only", choices=["crash", "flood"])
    args = p.parse_args()
    args.zuno = os.path.abspath(args.zuno)
    print("nproc:", os.cpu_count())
    ok = True
    if args.only in (None, "crash"):
        ok = crash(args) and ok
    if args.only in (None, "flood"):
        ok = flood_once(args, "default limits", {}) and ok
        ok = flood_once(args, "no lockout", {"ZUNO_LOGIN_MAX_FAILURES": "100000000"}) and ok
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
