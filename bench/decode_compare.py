#!/usr/bin/python3
"""Decodes the same 24-megapixel JPEG with Pillow and with build/decode_bench and prints both.

    /usr/bin/python3 bench/decode_compare.py [--bench build-decode/decode_bench]
"""
import argparse
import os
import subprocess
import tempfile
import time

import numpy as np
from PIL import Image


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench", default=os.path.join(os.path.dirname(__file__), "..", "build", "decode_bench"))
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        rng = np.random.RandomState(7)
        y, x = np.mgrid[0:4000, 0:6000]
        planes = [128 + 90 * np.sin(x * (c + 1) / 700.0) * np.cos(y / (500.0 + 100 * c)) for c in range(3)]
        arr = np.clip(np.stack(planes, -1) + rng.normal(0, 12, (4000, 6000, 3)), 0, 255).astype(np.uint8)
        path = os.path.join(folder, "photo_24mp.jpg")
        Image.fromarray(arr).save(path, quality=90, optimize=True)
        data = open(path, "rb").read()
        times = []
        for _ in range(5):
            t = time.perf_counter()
            im = Image.open(path)
            im.load()
            times.append(time.perf_counter() - t)
        print(f"reference (Pillow {Image.__version__}) 24 MP JPEG decode: best {min(times) * 1000:.1f} ms"
              f" ({len(data) / 1e6:.1f} MB file)")
        subprocess.run([args.bench, "--jpeg", path, "--benchmark_filter=Jpeg"], check=True)


if __name__ == "__main__":
    main()
