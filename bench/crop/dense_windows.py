#!/usr/bin/python3
"""The other crop-search method measured against the product's corner points: dense multi-scale
window fingerprints. Every library picture keeps a 64-bit difference hash (9 x 8 grey cells) of
windows on a grid: rectangles of 30-80 % of the picture each way (four sizes each way, steps of a
tenth) and, on long pages, full-width bands of 0.5-2.2 x the width (steps of a tenth of the
width). A query is hashed whole and its picture is the one holding the nearest window (Hamming).
Prints recall on a make_set.py set (the same table as recall.py), memory per picture (8 bytes a
window plus a 4-byte picture number) and the time of the brute-force scan per query, with the
scan time extrapolated to 100,000 pictures.
Usage: dense_windows.py SET_DIR"""
import json, os, sys, time
from PIL import Image
import numpy as np

SHARES = (0.3, 0.45, 0.6, 0.8)
STEP = 0.1
BAND_HEIGHTS = (0.5, 0.8, 1.1, 1.4, 1.8, 2.2)


def dhash(grey):
    a = np.asarray(grey.resize((9, 8), Image.BILINEAR), dtype=np.int16)
    bits = (a[:, 1:] > a[:, :-1]).flatten()
    return int("".join("1" if b else "0" for b in bits), 2)


def windows(w, h):
    if h > 2 * w:
        for share in BAND_HEIGHTS:
            bh = min(h, round(w * share))
            for y in np.arange(0, h - bh + 1, STEP * w):
                yield 0, int(y), w, bh
        return
    for sw in SHARES:
        for sh in SHARES:
            cw, ch = round(w * sw), round(h * sh)
            for x in np.arange(0, w - cw + 1, STEP * w):
                for y in np.arange(0, h - ch + 1, STEP * h):
                    yield int(x), int(y), cw, ch


def main():
    setdir = sys.argv[1]
    truth = json.load(open(os.path.join(setdir, "truth.json")))
    lib = os.path.join(setdir, "library")
    paths = sorted(os.path.join(r, f) for r, _, fs in os.walk(lib) for f in fs)
    hashes, owners = [], []
    t0 = time.time()
    for i, p in enumerate(paths):
        grey = Image.open(p).convert("L")
        w, h = grey.size
        # Windows are hashed from a reduced copy (the hash needs 9 x 8 cells only).
        f = min(1.0, 512 / w)
        small = grey.resize((max(1, round(w * f)), max(1, round(h * f))), Image.BILINEAR)
        for x, y, cw, ch in windows(w, h):
            box = (round(x * f), round(y * f), max(round(x * f) + 1, round((x + cw) * f)),
                   max(round(y * f) + 1, round((y + ch) * f)))
            hashes.append(dhash(small.crop(box)))
            owners.append(i)
        hashes.append(dhash(small))
        owners.append(i)
    index_s = time.time() - t0
    table = np.array(hashes, dtype=np.uint64)
    owners = np.array(owners, dtype=np.int32)
    rows = {}
    times = []
    for t in truth:
        if not t["source"]:
            continue
        q = np.uint64(dhash(Image.open(t["query"]).convert("L")))
        t1 = time.time()
        x = np.bitwise_xor(table, q)
        dist = np.unpackbits(x.view(np.uint8).reshape(-1, 8), axis=1).sum(axis=1)
        best = np.full(len(paths), 65, dtype=np.int32)
        np.minimum.at(best, owners, dist)
        order = np.argsort(best, kind="stable")[:5]
        times.append(time.time() - t1)
        r = rows.setdefault(t["kind"], [0, 0, 0])
        r[2] += 1
        top = [paths[k] for k in order]
        if top[0] == t["source"]:
            r[0] += 1
        if t["source"] in top:
            r[1] += 1
    per_picture = (8 + 4) * len(table) / len(paths)
    print(f"dense windows: {len(table)} windows for {len(paths)} pictures, {per_picture:.0f} bytes "
          f"per picture, hashed in {index_s:.1f} s (nproc {os.cpu_count()})")
    print("| queries | source at rank 1 | in the top 5 |")
    print("|---|---|---|")
    for kind, (a, b, n) in rows.items():
        print(f"| {n} {kind} | {a} ({100*a/n:.0f} %) | {b} ({100*b/n:.0f} %) |")
    ms = 1000 * float(np.median(times))
    print(f"scan per query: median {ms:.1f} ms for {len(paths)} pictures, "
          f"{ms * 100000 / len(paths):.0f} ms at 100,000 (linear)")


if __name__ == "__main__":
    main()
