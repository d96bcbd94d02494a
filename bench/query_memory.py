#!/usr/bin/python3
"""Memory of query uploads through a real `zuno serve` on loopback.

Prints, side by side with a reference measured in the same run:
  - decompression bombs (a PNG claiming 60,000 x 60,000 and a JPEG claiming 50,000 x 50,000, a
    few hundred bytes each): answer time and the service's resident memory before and after;
  - one 169-megapixel PNG query (13,000 x 13,000): the service's peak resident memory, against
    `zuno index` of the same file alone in its own process (the reference: a query should cost
    what indexing it costs);
  - eight such queries at once: the service's peak against the decode memory budget;
  - a 16 MiB multipart body of small parts with LF-only line ends against the same with CRLF.

  /usr/bin/python3 bench/query_memory.py --zuno build/zuno [--side 13000] [--parallel 8]
"""
import argparse
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
import zlib


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def png_bomb(width, height):
    # Rows of zeros deflate to almost nothing: a few hundred bytes that inflate to w*h*3.
    comp = zlib.compressobj(9)
    row = b"\0" * (1 + width * 3)
    data = b"".join(comp.compress(row) for _ in range(4)) + comp.flush()
    ihdr = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", data) + chunk(b"IEND", b"")


def jpeg_bomb(width, height):
    sof = b"\xff\xc0\x00\x11\x08" + struct.pack(">HH", height, width) + b"\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01"
    return b"\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00" + sof + b"\xff\xd9"


def big_png(path, side):
    # A smooth picture with some structure, written row by row (never held whole).
    comp = zlib.compressobj(1)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", side, side, 8, 2, 0, 0, 0)))
        pending = []
        base = bytes((x * 255 // side) for x in range(side))
        for y in range(side):
            g = (y * 255 // side) & 0xFF
            row = bytearray(1 + side * 3)
            row[1::3] = base
            row[2::3] = bytes([g]) * side
            row[3::3] = base[::-1]
            pending.append(comp.compress(bytes(row)))
            if len(pending) > 256:
                f.write(chunk(b"IDAT", b"".join(pending)))
                pending = []
        pending.append(comp.flush())
        f.write(chunk(b"IDAT", b"".join(pending)) + chunk(b"IEND", b""))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def status_kb(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def reset_peak(pid):
    # Writing 5 to clear_refs resets VmHWM to the current resident size.
    try:
        with open(f"/proc/{pid}/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def request(url, body=None, headers=None, cookie=None):
    req = urllib.request.Request(url, data=body, headers=headers or {}, method="POST" if body is not None else "GET")
    if cookie:
        req.add_header("Cookie", cookie)
    try:
        with urllib.request.urlopen(req, timeout=600) as r:
            return r.status, r.read(), r.headers
    except urllib.error.HTTPError as e:
        return e.code, e.read(), e.headers


def multipart(image, name):
    b = "benchboundary"
    body = (f"--{b}\r\nContent-Disposition: form-data; name=\"image\"; filename=\"{name}\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\n").encode() + image + f"\r\n--{b}--\r\n".encode()
    return body, {"Content-Type": f"multipart/form-data; boundary={b}"}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--zuno", required=True)
    ap.add_argument("--side", type=int, default=13000)
    ap.add_argument("--parallel", type=int, default=8)
    args = ap.parse_args()
    zuno = os.path.abspath(args.zuno)

    work = tempfile.mkdtemp(prefix="zuno-query-memory-")
    if shutil.disk_usage(work).free < 4 << 30:
        sys.exit("less than 4 GB free under " + work)
    try:
        library = os.path.join(work, "library")
        os.makedirs(library)
        big = os.path.join(work, "query.png")
        print(f"writing a {args.side}x{args.side} PNG ...", flush=True)
        big_png(big, args.side)
        shutil.copy(big, os.path.join(library, "big.png"))
        env = dict(os.environ, ZUNO_DATA_DIR=os.path.join(work, "data"), ZUNO_ADMIN_PASSWORD="Bench-Init-2026",
                   AUTO_INDEX_INTERVAL_SECONDS="0")
        db = os.path.join(work, "index.sqlite3")

        # Reference: the same file indexed alone by `zuno index` in its own process.
        t0 = time.time()
        ref = subprocess.run(["/usr/bin/time", "-f", "%M", zuno, "--root", library, "--db", db, "index"],
                             env=env, capture_output=True, text=True)
        index_s = time.time() - t0
        index_peak_mb = int(ref.stderr.strip().splitlines()[-1]) / 1024

        port = free_port()
        server = subprocess.Popen([zuno, "--root", library, "--db", db, "serve", "--host", "127.0.0.1",
                                   "--port", str(port)], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        base = f"http://127.0.0.1:{port}"
        for _ in range(200):
            try:
                if request(base + "/api/version")[0] == 200:
                    break
            except OSError:
                time.sleep(0.1)
        login = json.dumps({"method": "password", "phone": "13800000000", "password": "Bench-Init-2026"}).encode()
        status, body, headers = request(base + "/api/login", login, {"Content-Type": "application/json"})
        cookie = headers.get("Set-Cookie", "").split(";")[0]
        change = json.dumps({"old_password": "Bench-Init-2026", "new_password": "Bench-Pass-2026x"}).encode()
        request(base + "/api/change-password", change, {"Content-Type": "application/json"}, cookie)

        pid = server.pid
        print(f"\nnproc {os.cpu_count()}; service pid {pid}; idle RSS {status_kb(pid, 'VmRSS') / 1024:.0f} MB")
        print("\n%-34s %10s %12s %12s %s" % ("query", "answer", "RSS before", "RSS after", "status"))
        for name, bomb in (("png_bomb.png", png_bomb(60000, 60000)), ("jpeg_bomb.jpg", jpeg_bomb(50000, 50000))):
            before = status_kb(pid, "VmRSS") / 1024
            body_bytes, hdr = multipart(bomb, name)
            t0 = time.time()
            status, answer, _ = request(base + "/api/search", body_bytes, hdr, cookie)
            ms = (time.time() - t0) * 1000
            after = status_kb(pid, "VmRSS") / 1024
            print("%-34s %8.1f ms %9.0f MB %9.0f MB %d %s" % (f"{name} ({len(bomb)} bytes)", ms, before, after,
                                                            status, answer.decode()[:40]))

        # Multipart parsing: 16 MiB of small parts with LF-only line ends against the same with CRLF.
        print("\n%-46s %10s" % ("multipart body of 16 MiB in small parts", "answer"))
        timings = {}
        for label, eol in (("LF alone", b"\n"), ("reference: CRLF", b"\r\n")):
            part = b"--m" + eol + b'Content-Disposition: form-data; name="f"' + eol + eol + b"x" * 64 + eol
            body_bytes = part * ((16 << 20) // len(part)) + b"--m--" + eol
            t0 = time.time()
            status, _, _ = request(base + "/api/search", body_bytes, {"Content-Type": "multipart/form-data; boundary=m"},
                                   cookie)
            timings[label] = time.time() - t0
            print("%-46s %8.2f s  status %d" % (label, timings[label], status))

        with open(big, "rb") as f:
            big_bytes = f.read()
        body_bytes, hdr = multipart(big_bytes, "query.png")
        reset_peak(pid)
        base_rss = status_kb(pid, "VmRSS") / 1024
        t0 = time.time()
        status, answer, _ = request(base + "/api/search", body_bytes, hdr, cookie)
        one_s = time.time() - t0
        one_peak = status_kb(pid, "VmHWM") / 1024
        top = json.loads(answer).get("results", [{}])[:1] if status == 200 else []
        print(f"\none {args.side}x{args.side} PNG query ({len(big_bytes) / 1e6:.1f} MB file): status {status}, "
              f"{one_s:.1f} s, top result {top[0].get('path', '-') if top else '-'} {top[0].get('score', '-') if top else ''}")
        print("%-46s %10s %10s" % ("", "peak RSS", "time"))
        print("%-46s %7.0f MB %8.1f s" % ("service, one query (RSS before %.0f MB)" % base_rss, one_peak, one_s))
        print("%-46s %7.0f MB %8.1f s" % ("reference: `zuno index` of the same file", index_peak_mb, index_s))

        reset_peak(pid)
        results = []

        def one():
            results.append(request(base + "/api/search", body_bytes, hdr, cookie)[0])

        threads = [threading.Thread(target=one) for _ in range(args.parallel)]
        t0 = time.time()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        many_s = time.time() - t0
        many_peak = status_kb(pid, "VmHWM") / 1024
        mem_total = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
        budget_mb = max(mem_total // 2, 256 << 20) / (1 << 20)
        print("%-46s %7.0f MB %8.1f s  statuses %s" % (f"service, {args.parallel} queries at once", many_peak, many_s,
                                                        sorted(set(results))))
        print("%-46s %7.0f MB" % ("reference: the decode memory budget", budget_mb))
        server.terminate()
        server.wait(timeout=30)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
