"""Greedy and slow clients against one running `zuno serve` (127.0.0.0/8 only).

Opens PARTIAL connections that send part of a request head and then nothing, SLOW uploads that
announce a 1 MB JSON body to /api/login and send one byte every 5 s, and SILENT connections that send nothing,
from one address (127.0.0.1) or spread over many (127.0.1.x, 127.0.2.x); while they are held it
times normal requests from 127.0.0.2 and samples the server's resident memory. Prints one JSON
object: the probe's p50/p99 alone and under load, its statuses, the peak RSS, and what each kind
of slow client got (status counts, the latest time of an answer).

Usage: slow_clients.py PORT PID one|spread [partial slow silent]
"""
import asyncio
import json
import socket
import statistics
import sys
import time

PORT, PID, SPREAD = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3] == "spread"
PARTIAL, SLOW, SILENT = (int(x) for x in (sys.argv[4:7] if len(sys.argv) >= 7 else (300, 300, 10000)))
HOLD_LIMIT = 45.0  # seconds the slow clients are kept at most


def source(kind, i):
    if not SPREAD:
        return "127.0.0.1"
    if kind == "silent":
        return f"127.0.2.{1 + i % 100}"
    return f"127.0.1.{1 + i % 10}"


def status_of(data):
    if data.startswith(b"HTTP/") and len(data) >= 12:
        return int(data[9:12])
    return 0 if not data else -1


def rss_mib():
    try:
        with open(f"/proc/{PID}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return 0.0


def probe_once():
    t = time.perf_counter()
    s = socket.socket()
    s.bind(("127.0.0.2", 0))
    s.settimeout(30)
    try:
        s.connect(("127.0.0.1", PORT))
        s.sendall(b"GET /api/index-status HTTP/1.1\r\nHost: x\r\n\r\n")
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    except OSError:
        data = b""
    finally:
        s.close()
    return (time.perf_counter() - t) * 1000, status_of(data)


def probe(n=200):
    times, statuses = [], {}
    for _ in range(n):
        ms, st = probe_once()
        times.append(ms)
        statuses[st] = statuses.get(st, 0) + 1
    times.sort()
    return {"p50_ms": round(statistics.median(times), 3), "p99_ms": round(times[int(len(times) * 0.99) - 1], 3),
            "statuses": statuses}


async def hold(kind, i, results, opened):
    started = time.monotonic()
    try:
        reader, writer = await asyncio.wait_for(
            asyncio.open_connection("127.0.0.1", PORT, local_addr=(source(kind, i), 0)), 10)
    except (OSError, asyncio.TimeoutError):
        results.append((kind, "connect failed", 0.0))
        opened.append(1)
        return
    opened.append(1)
    try:
        if kind == "partial":
            writer.write(b"GET /api/index-status HTTP/1.1\r\nHost: x\r\n")
        elif kind == "slow":
            # A route without a login gate (a gated one answers 401 from the head at once).
            writer.write(b"POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                         b"Content-Length: 1000000\r\n\r\n{")
        await writer.drain()
        read = asyncio.ensure_future(reader.read())
        while True:
            done, _ = await asyncio.wait({read}, timeout=5.0 if kind == "slow" else HOLD_LIMIT)
            if done or time.monotonic() - started > HOLD_LIMIT:
                break
            writer.write(b" ")
            await writer.drain()
        if read.done():
            data = read.result()
            results.append((kind, status_of(data), time.monotonic() - started))
        else:
            read.cancel()
            results.append((kind, "still open", time.monotonic() - started))
    except (OSError, ConnectionError):
        results.append((kind, "reset", time.monotonic() - started))
    finally:
        writer.close()


async def main():
    alone = await asyncio.to_thread(probe)
    results, opened = [], []
    tasks = []
    peak = rss_mib()
    before = peak
    for kind, count in (("partial", PARTIAL), ("slow", SLOW), ("silent", SILENT)):
        for i in range(count):
            tasks.append(asyncio.ensure_future(hold(kind, i, results, opened)))
            if len(tasks) % 200 == 0:
                await asyncio.sleep(0.01)
    deadline = time.monotonic() + 15
    while len(opened) < len(tasks) and time.monotonic() < deadline:
        await asyncio.sleep(0.1)
    peak = max(peak, rss_mib())
    loaded = await asyncio.to_thread(probe)
    peak = max(peak, rss_mib())
    while not all(t.done() for t in tasks):
        await asyncio.sleep(0.5)
        peak = max(peak, rss_mib())
    summary = {}
    for kind in ("partial", "slow", "silent"):
        got = {}
        latest = {}
        for k, st, t in results:
            if k != kind:
                continue
            got[str(st)] = got.get(str(st), 0) + 1
            latest[str(st)] = round(max(latest.get(str(st), 0.0), t), 1)
        summary[kind] = {"got": got, "latest_sec": latest}
    print(json.dumps({"alone": alone, "loaded": loaded, "rss_before_mib": round(before, 1),
                      "rss_peak_mib": round(peak, 1), "clients": summary}))


asyncio.run(main())
