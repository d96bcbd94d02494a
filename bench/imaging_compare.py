#!/usr/bin/python3
"""Times indexing work per picture against Pillow + numpy doing the same.

Makes three pictures (a 24-megapixel JPEG, a 4-megapixel PNG with alpha, a 1400 × 20000 PNG
page with its tiles), runs build/imaging_bench on them (1 to 8 threads) and the reference
single-threaded in this process, and prints the figures and ratios.

    /usr/bin/python3 bench/imaging_compare.py [--bench build-dir/imaging_bench] [--keep DIR]
"""
import argparse
import json
import math
import os
import subprocess
import sys
import tempfile
import time

import numpy as np
from PIL import Image, ImageOps

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "fixtures"))
import make_golden as ref  # noqa: E402  (the independent reference fingerprints)


def make_inputs(folder):
    rng = np.random.RandomState(7)
    paths = {}
    jpeg = os.path.join(folder, "photo_24mp.jpg")
    if not os.path.exists(jpeg):
        small = ref.photo(1500, 1000, 21).resize((6000, 4000), Image.Resampling.BICUBIC)
        a = np.asarray(small, dtype=np.int16) + rng.randint(-8, 9, (4000, 6000, 3)).astype(np.int16)
        Image.fromarray(np.clip(a, 0, 255).astype(np.uint8)).save(jpeg, "JPEG", quality=90)
    paths["jpeg"] = jpeg
    png = os.path.join(folder, "alpha_4mp.png")
    if not os.path.exists(png):
        im = ref.photo(1000, 1000, 22).resize((2000, 2000), Image.Resampling.BICUBIC)
        im.putalpha(ref.alpha_mask(2000, 2000, 23))
        im.save(png, "PNG")
    paths["alpha"] = png
    tall = os.path.join(folder, "page_1400x20000.png")
    if not os.path.exists(tall):
        page = np.full((20000, 1400, 3), 250, dtype=np.uint8)
        for y in range(0, 20000, 400):
            h = rng.randint(100, 380)
            page[y:y + h, 100:1300] = rng.randint(0, 255, 3)
            page[y + 20:y + 40, 150:150 + rng.randint(200, 1000)] = 30
        block = np.asarray(ref.photo(700, 500, 24).resize((1400, 1000)))
        for y in range(1000, 20000, 3000):
            page[y:y + 1000] = block
        Image.fromarray(page).save(tall, "PNG")
    paths["tall"] = tall
    return paths


def reference_once(path):
    im = Image.open(path)
    im.load()
    rgb = ref.normalize(im)
    ref.features(rgb)
    tiles = ref.regions(rgb)
    thumb = rgb.copy()
    thumb.thumbnail((420, 360), Image.Resampling.LANCZOS)
    return len(tiles)


def reference_time(path, repeats):
    best = math.inf
    for _ in range(repeats):
        t = time.perf_counter()
        reference_once(path)
        best = min(best, time.perf_counter() - t)
    return best


def main():
    parser = argparse.ArgumentParser()
    here = os.path.dirname(os.path.abspath(__file__))
    parser.add_argument("--bench", default=os.path.join(here, "..", "build", "imaging_bench"))
    parser.add_argument("--keep", help="folder for the generated pictures (kept between runs)")
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    folder = args.keep or tempfile.mkdtemp(prefix="zuno-imaging-bench-")
    os.makedirs(folder, exist_ok=True)
    paths = make_inputs(folder)
    out = subprocess.run(
        [args.bench] + ["--image=" + p for p in paths.values()] +
        ["--benchmark_format=json", "--benchmark_min_time=1"],
        check=True, capture_output=True, text=True).stdout
    runs = {b["name"]: b for b in json.loads(out)["benchmarks"]}
    print("load average before the run: %.1f on %d cores" % (os.getloadavg()[0], os.cpu_count()))
    print("%-24s %10s %10s %8s %6s %14s %12s" % ("picture", "ours ms", "Pillow ms", "ratio", "tiles",
                                                 "8-thr scaling", "cpu/picture"))
    for key, path in paths.items():
        name = os.path.basename(path)
        one = runs["index/%s/real_time/threads:1" % name]
        eight = runs["index/%s/real_time/threads:8" % name]
        ours = one["real_time"]
        scaling = eight["pictures_per_s"] / one["pictures_per_s"]
        pillow = reference_time(path, args.repeats) * 1000
        # CPU time per picture at 8 threads against 1 thread: 1.0 means no contention inside
        # our code, whatever else the machine is running.
        cpu_growth = eight["cpu_time"] / one["cpu_time"]
        print("%-24s %10.1f %10.1f %7.1fx %6d %13.2fx %11.2fx" % (
            name, ours, pillow, pillow / ours, one["tiles"], scaling, cpu_growth))
    for key, path in paths.items():
        name = os.path.basename(path)
        if ("decode/%s/ours/real_time/threads:1" % name) not in runs:
            continue
        ours = runs["decode/%s/ours/real_time/threads:1" % name]["real_time"]
        libpng = runs["decode/%s/libpng/real_time/threads:1" % name]["real_time"]
        best = math.inf
        for _ in range(args.repeats):
            t = time.perf_counter()
            Image.open(path).load()
            best = min(best, time.perf_counter() - t)
        print("decode alone %-24s ours %8.1f ms  libpng reader %8.1f ms  Pillow %8.1f ms" % (
            name, ours, libpng, best * 1000))
    for key, path in paths.items():
        name = os.path.basename(path)
        simd = runs["fingerprints/%s/simd/real_time/threads:1" % name]["real_time"]
        scalar = runs["fingerprints/%s/scalar/real_time/threads:1" % name]["real_time"]
        print("fingerprints+tiles %-24s simd %8.1f ms  scalar %8.1f ms" % (name, simd, scalar))


if __name__ == "__main__":
    main()
