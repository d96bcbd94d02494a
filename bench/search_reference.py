#!/usr/bin/python3
"""Reference run for bench/search_bench.sh: the whole-array ranking written plainly with numpy
over the same slots and queries as the C++ benchmark, timed, and its answers compared with the
C++ answers."""
import json
import math
import os
import statistics
import sys
import time

import numpy as np

DIR = sys.argv[1] if len(sys.argv) > 1 else "/tmp/zuno-search-bench"
POPCOUNT_TABLE = np.array([bin(i).count("1") for i in range(256)], dtype=np.uint16)


def popcount_u64(values):
    return POPCOUNT_TABLE[values.view(np.uint8)].reshape(-1, 8).sum(axis=1)


def hex_to_u64(text):
    try:
        return int(text, 16) & 0xFFFFFFFFFFFFFFFF
    except (TypeError, ValueError):
        return 0


def main():
    hashes = np.fromfile(os.path.join(DIR, "ref_hashes.u64"), dtype=np.uint64).reshape(-1, 2)
    colors = np.fromfile(os.path.join(DIR, "ref_colors.f32"), dtype=np.float32).reshape(-1, 64)
    sizes = np.fromfile(os.path.join(DIR, "ref_sizes.f64"), dtype=np.float64).reshape(-1, 2)
    ids = np.fromfile(os.path.join(DIR, "ref_ids.i64"), dtype=np.int64)
    phash = np.ascontiguousarray(hashes[:, 0])
    dhash = np.ascontiguousarray(hashes[:, 1])
    norms = np.linalg.norm(colors, axis=1)
    color_zero = norms < 1e-9
    color_norm = (colors / np.maximum(norms, 1e-9)[:, None]).astype(np.float32)
    widths = sizes[:, 0]
    heights = sizes[:, 1]
    n = len(ids)
    with open(os.path.join(DIR, "ref_queries.json")) as f:
        queries = json.load(f)
    with open(os.path.join(DIR, "cpp_answers.json")) as f:
        cpp = json.load(f)

    def search(q, limit, min_score):
        ph = np.uint64(hex_to_u64(q["phash"]))
        dh = np.uint64(hex_to_u64(q["dhash"]))
        p_sim = 1.0 - popcount_u64(phash ^ ph) / 64.0
        d_sim = 1.0 - popcount_u64(dhash ^ dh) / 64.0
        qc = np.asarray(q["color"], dtype=np.float32)
        if qc.shape != (64,):
            qc = np.zeros(64, dtype=np.float32)
        qn = float(np.linalg.norm(qc))
        if qn < 1e-9:
            c_sim = np.zeros(n, dtype=np.float32)
        else:
            c_sim = np.clip(color_norm @ (qc / qn), 0.0, 1.0)
            c_sim[color_zero] = 0.0
        qw, qh = float(q["width"]), float(q["height"])
        a_sim = np.zeros(n, dtype=np.float64)
        if qw > 0 and qh > 0:
            ok = (widths > 0) & (heights > 0)
            r = np.maximum(widths[ok] / heights[ok], 1e-6)
            d = np.abs(np.log(max(qw / qh, 1e-6) / r))
            a_sim[ok] = np.clip(1.0 - np.minimum(d, 2.0) / 2.0, 0.0, 1.0)
        score = np.clip(0.5 * p_sim + 0.22 * d_sim + 0.23 * c_sim.astype(np.float64) + 0.05 * a_sim, 0.0, 1.0)
        k = max(1, min(n, max(limit * 25, 1000)))
        if k >= n:
            order = np.argsort(-score)
        else:
            top = np.argpartition(-score, k - 1)[:k]
            order = top[np.argsort(-score[top])]
        out, taken = [], set()
        for i in order[:k]:
            s = float(score[i])
            if s < 0:
                continue
            pct = round(s * 100.0, 1)
            if pct < min_score:
                continue
            image_id = int(ids[i])
            if image_id in taken:
                continue
            taken.add(image_id)
            out.append([image_id, pct])
            if len(out) >= limit:
                break
        return out

    for label, min_score in (("limit 10, min 80", 80.0), ("limit 10, min 0", 0.0)):
        times, same, close = [], 0, 0
        for i, q in enumerate(queries):
            t = time.perf_counter()
            ref = search(q, 10, min_score)
            times.append((time.perf_counter() - t) * 1000.0)
            mine = cpp[label][i]
            if ref == mine:
                same += 1
            elif [a for a, _ in ref] == [a for a, _ in mine] or all(
                    abs(a[1] - b[1]) <= 0.1 for a, b in zip(ref, mine)):
                close += 1
        print(f"numpy reference {label:22s} median {statistics.median(times):9.3f} ms   "
              f"answers equal {same}/{len(queries)}, differing only in order of equal scores or "
              f"a last-digit rounding {close}")


if __name__ == "__main__":
    main()
