#!/usr/bin/python3
"""Crop-search recall through a real `zuno serve` over HTTP, with and without crops, in one run
(--min-score=N for another minimum score than the default 80; --dump=FILE writes every query's
top five answers with crops on and off as JSON).
Makes the set (make_set.py) unless it exists, starts the server on a free loopback port with a
fresh data folder, signs in, indexes the library, then posts every query twice (crops on and
crops=0) and prints the recall table, the answers of the whole-picture queries compared, and the
search times. Usage: recall.py ZUNO_EXE [SET_DIR] [--min-score=N] [--keep] [--dump=FILE] (default /tmp/zuno-crop-set; removed at the end
unless --keep)."""
import http.cookiejar, json, os, shutil, socket, statistics, subprocess, sys, tempfile, time
import urllib.request, uuid
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


class Client:
    def __init__(self, base):
        self.base = base
        self.jar = http.cookiejar.CookieJar()
        self.opener = urllib.request.build_opener(urllib.request.HTTPCookieProcessor(self.jar))

    def call(self, path, body=None, content_type="application/json"):
        data = None
        headers = {"Origin": self.base}
        if body is not None:
            data = body if isinstance(body, bytes) else json.dumps(body).encode()
            headers["Content-Type"] = content_type
        req = urllib.request.Request(self.base + path, data=data, headers=headers)
        try:
            with self.opener.open(req, timeout=120) as r:
                return r.status, json.loads(r.read() or b"{}")
        except urllib.error.HTTPError as e:
            return e.code, json.loads(e.read() or b"{}")

    def search(self, image_path, crops, min_score="80"):
        boundary = uuid.uuid4().hex
        parts = []
        for name, value in (("limit", "10"), ("crops", "1" if crops else "0"), ("min_score", min_score)):
            parts.append(f'--{boundary}\r\nContent-Disposition: form-data; name="{name}"\r\n\r\n{value}\r\n'.encode())
        with open(image_path, "rb") as f:
            img = f.read()
        parts.append(f'--{boundary}\r\nContent-Disposition: form-data; name="image"; filename="q.jpg"\r\n'
                     f"Content-Type: image/jpeg\r\n\r\n".encode() + img + b"\r\n")
        parts.append(f"--{boundary}--\r\n".encode())
        return self.call("/api/search", b"".join(parts), f"multipart/form-data; boundary={boundary}")


def main():
    exe = os.path.abspath(sys.argv[1])
    args = [a for a in sys.argv[2:] if not a.startswith("--")]
    keep = "--keep" in sys.argv
    min_score = next((a.split("=", 1)[1] for a in sys.argv if a.startswith("--min-score=")), "80")
    dump = next((a.split("=", 1)[1] for a in sys.argv if a.startswith("--dump=")), None)
    setdir = args[0] if args else "/tmp/zuno-crop-set"
    if not os.path.exists(os.path.join(setdir, "truth.json")):
        subprocess.run(["/usr/bin/python3", os.path.join(HERE, "make_set.py"), setdir], check=True)
    truth = json.load(open(os.path.join(setdir, "truth.json")))
    work = tempfile.mkdtemp(prefix="zuno-crop-bench-")
    port = free_port()
    env = dict(os.environ, ZUNO_DATA_DIR=os.path.join(work, "data"), HOME=work,
               AUTO_INDEX_INTERVAL_SECONDS="0", ZUNO_ADMIN_PHONE="13800000000",
               ZUNO_ADMIN_PASSWORD="Crop-bench-2026")
    server = subprocess.Popen([exe, "serve", "--host", "127.0.0.1", "--port", str(port)], env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        base = f"http://127.0.0.1:{port}"
        api = Client(base)
        for _ in range(300):
            try:
                if api.call("/api/version")[0] == 200:
                    break
            except OSError:
                time.sleep(0.1)
        st, body = api.call("/api/login", {"method": "admin", "phone": "13800000000", "password": "Crop-bench-2026"})
        assert st == 200, (st, body)
        # A default administrator password must be changed before any administration.
        st, body = api.call("/api/change-password", {"old_password": "Crop-bench-2026",
                                                      "new_password": "Crop-bench-2026-b"})
        assert st == 200, (st, body)
        st, body = api.call("/api/set-roots", {"roots": [{"path": os.path.join(setdir, "library"), "enabled": True}]})
        assert st == 200, (st, body)
        assert api.call("/api/set-cache-root", {"cache_root": os.path.join(work, "cache"), "kind": "local"})[0] == 200
        t0 = time.time()
        st, body = api.call("/api/reindex", {})
        assert st == 200, (st, body)
        while True:
            time.sleep(0.5)
            s = api.call("/api/index-status")[1]
            if s.get("running") is False and s.get("finished_at"):
                break
        print(f"index: {time.time() - t0:.1f} s for the library (nproc {os.cpu_count()})")

        def ask(t):
            return t, api.search(t["query"], True, min_score)[1], api.search(t["query"], False, min_score)[1]

        rows = {}
        times = {True: [], False: []}
        same_whole = [0, 0]
        answers = []
        with ThreadPoolExecutor(4) as ex:
            for t, on, off in ex.map(ask, truth):
                answers.append({"truth": t, "on": on.get("results", [])[:5], "off": off.get("results", [])[:5]})
                for crops, ans in ((True, on), (False, off)):
                    res = ans.get("results", [])
                    times[crops].append(ans.get("search_ms", 0))
                    key = (t["kind"], crops)
                    r = rows.setdefault(key, [0, 0, 0, 0])
                    r[3] += 1
                    if not t["source"]:
                        continue
                    if res and res[0]["path"] == t["source"]:
                        r[0] += 1
                        if res[0]["score"] >= 80:
                            r[1] += 1
                    if any(x["path"] == t["source"] for x in res[:5]):
                        r[2] += 1
                if t["kind"] in ("copy", "absent"):
                    same_whole[1] += 1
                    strip = lambda a: [(x["id"], x["score"], x.get("match_type")) for x in a.get("results", [])]
                    if strip(on) == strip(off):
                        same_whole[0] += 1
        print("| queries | crops | source at rank 1 | rank 1 and score >= 80 | in the top 5 |")
        print("|---|---|---|---|---|")
        for kind in ("band", "rect", "copy"):
            for crops in (False, True):
                a, b, c, n = rows.get((kind, crops), [0, 0, 0, 0])
                if n:
                    print(f"| {n} {kind} | {'on' if crops else 'off'} | {a} ({100*a/n:.0f} %) | {b} ({100*b/n:.0f} %) | {c} ({100*c/n:.0f} %) |")
        print(f"whole-picture queries (copies and pictures not in the library) answered the same with and without crops: {same_whole[0]} of {same_whole[1]}")
        if dump:
            with open(dump, "w") as f:
                json.dump(answers, f, indent=1, ensure_ascii=False)
        for crops in (False, True):
            v = sorted(times[crops])
            print(f"search_ms crops {'on ' if crops else 'off'}: median {statistics.median(v):.0f}, p90 {v[int(len(v)*0.9)]}")
    finally:
        server.terminate()
        server.wait(timeout=20)
        shutil.rmtree(work, ignore_errors=True)
        if not keep and not args:
            shutil.rmtree(setdir, ignore_errors=True)


if __name__ == "__main__":
    main()
