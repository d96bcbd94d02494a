#!/usr/bin/python3
"""First full index run of `zuno index` against a Python + Pillow implementation of the same
per-file work (fingerprints, region tiles of tall pages, a 420 x 360 JPEG thumbnail) on 16 threads.

Usage: /usr/bin/python3 bench/index_compare.py [--zuno build-index/zuno] [--dir /tmp/zuno-compare]
       [--count 2000] [--threads 16] [--runs 1] [--zuno-only] [--generate-only]
The picture set (photographs, PNGs with alpha, PSDs, tall pages) is generated once and reused
(`--generate-only` makes it and stops, for a shared machine). Every file is read once before the
timed runs, so that both sides find them in the page cache. With `--runs N` the zuno side runs N
times and the median is compared; `--zuno-only` leaves the Pillow side out.
"""
import argparse
import concurrent.futures
import os
import resource
import shutil
import struct
import subprocess
import time

import numpy as np
from PIL import Image

Image.MAX_IMAGE_PIXELS = None


def photo(rng, w, h):
    y, x = np.mgrid[0:h, 0:w].astype(np.float32)
    base = np.stack([
        128 + 100 * np.sin(x / rng.uniform(40, 400) + rng.uniform(0, 6)),
        128 + 100 * np.cos(y / rng.uniform(40, 400) + rng.uniform(0, 6)),
        128 + 100 * np.sin((x + y) / rng.uniform(60, 500)),
    ], axis=-1)
    base += rng.normal(0, 12, size=base.shape)
    return np.clip(base, 0, 255).astype(np.uint8)


def write_psd(path, rgb):
    h, w, _ = rgb.shape
    with open(path, "wb") as f:
        f.write(b"8BPS" + struct.pack(">H6xHIIHH", 1, 3, h, w, 8, 3))
        f.write(struct.pack(">I", 0) * 3)  # colour mode data, resources, layers
        f.write(struct.pack(">H", 0))  # raw composite, planar
        for c in range(3):
            f.write(np.ascontiguousarray(rgb[:, :, c]).tobytes())


def generate(root, count):
    marker = os.path.join(root, ".complete-%d" % count)
    if os.path.exists(marker):
        return
    shutil.rmtree(root, ignore_errors=True)
    rng = np.random.default_rng(7)
    n_png, n_psd, n_tall = count // 5, max(1, count // 30), max(1, count // 50)
    n_jpg = count - n_png - n_psd - n_tall
    for i in range(count):
        folder = os.path.join(root, "set%02d" % (i % 40))
        os.makedirs(folder, exist_ok=True)
        if i < n_jpg:
            w, h = int(rng.integers(1200, 2600)), int(rng.integers(900, 2000))
            Image.fromarray(photo(rng, w, h)).save(os.path.join(folder, "photo%05d.jpg" % i), quality=88)
        elif i < n_jpg + n_png:
            rgb = photo(rng, 800, 800)
            alpha = np.zeros((800, 800), np.uint8)
            alpha[100:700, 100:700] = 255
            Image.fromarray(np.dstack([rgb, alpha]), "RGBA").save(os.path.join(folder, "icon%05d.png" % i))
        elif i < n_jpg + n_png + n_psd:
            write_psd(os.path.join(folder, "design%05d.psd" % i), photo(rng, 1500, 1000))
        else:
            Image.fromarray(photo(rng, 1080, 7000)).save(os.path.join(folder, "page%05d.png" % i))
    open(marker, "w").close()


# ---- the Pillow reference of the per-file work ----

D = np.array([[np.sqrt((1 if k == 0 else 2) / 32) * np.cos(np.pi * (2 * n + 1) * k / 64)
               for n in range(32)] for k in range(32)])


def features(img):
    grey = img.convert("L")
    p = np.asarray(grey.resize((32, 32), Image.LANCZOS), dtype=np.float64)
    low = (D @ p @ D.T)[:8, :8]
    phash = (low > np.median(low)).flatten()
    d = np.asarray(grey.resize((9, 8), Image.LANCZOS), dtype=np.int16)
    dhash = (d[:, 1:] > d[:, :-1]).flatten()
    c = np.asarray(img.resize((96, 96), Image.LANCZOS), dtype=np.uint8) // 64
    hist = np.bincount((c[..., 0] * 16 + c[..., 1] * 4 + c[..., 2]).ravel(), minlength=64)
    return phash, dhash, hist / hist.sum()


def tiles(img):
    w, h = img.size
    if h < 2200 or h / w < 2.4:
        return []
    if w > 1400:
        img = img.resize((1400, round(h * 1400 / w)), Image.LANCZOS)
        w, h = img.size
    out = []
    for factor in (1.45, 1.6, 2.0):
        th = int(min(2600, max(900, w * factor)))
        y = 0
        while y < h and len(out) < 120:
            out.append(features(img.crop((0, y, w, min(h, y + th)))))
            if y + th >= h:
                break
            y += int(th * 0.5)
    return out


def prepare(path, thumbs):
    img = Image.open(path)
    img.load()
    if img.mode in ("RGBA", "LA", "P"):
        img = img.convert("RGBA")
        white = Image.new("RGB", img.size, (255, 255, 255))
        white.paste(img, mask=img.split()[3])
        img = white
    else:
        img = img.convert("RGB")
    features(img)
    tiles(img)
    thumb = img.copy()
    thumb.thumbnail((420, 360), Image.LANCZOS)
    thumb.save(os.path.join(thumbs, os.path.basename(path) + ".jpg"), quality=86)


def main():
    ap = argparse.ArgumentParser()
    here = os.path.dirname(os.path.abspath(__file__))
    ap.add_argument("--zuno", default=os.path.join(here, "..", "build-index", "zuno"))
    ap.add_argument("--dir", default="/tmp/zuno-compare")
    ap.add_argument("--count", type=int, default=2000)
    ap.add_argument("--threads", type=int, default=16)
    ap.add_argument("--runs", type=int, default=1)
    ap.add_argument("--zuno-only", action="store_true")
    ap.add_argument("--generate-only", action="store_true")
    args = ap.parse_args()

    lib = os.path.join(args.dir, "lib")
    generate(lib, args.count)
    if args.generate_only:
        return
    files = sorted(os.path.join(dp, f) for dp, _, fs in os.walk(lib) for f in fs if not f.startswith("."))
    for f in files:
        with open(f, "rb") as fh:
            while fh.read(1 << 22):
                pass

    data = os.path.join(args.dir, "data")
    env = dict(os.environ, ZUNO_DATA_DIR=data, INDEX_WORKERS=str(args.threads),
               SCAN_WORKERS=str(args.threads))
    runs = []
    for _ in range(max(1, args.runs)):
        shutil.rmtree(data, ignore_errors=True)
        children = resource.getrusage(resource.RUSAGE_CHILDREN)
        start = time.perf_counter()
        out = subprocess.run([args.zuno, "--root", lib, "index"], env=env, capture_output=True,
                             text=True)
        t = time.perf_counter() - start
        usage = resource.getrusage(resource.RUSAGE_CHILDREN)  # zuno is the only child
        cpu = usage.ru_utime + usage.ru_stime - children.ru_utime - children.ru_stime
        runs.append((t, cpu))
        print("zuno run: %.2f s at %.0f %% CPU" % (t, 100 * cpu / t), flush=True)
    t_zuno, cpu_zuno = sorted(runs)[len(runs) // 2]
    rss_zuno = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024  # largest run
    last = out.stdout.strip().splitlines()[-1] if out.stdout.strip() else out.stderr
    print("files: %d in %s, %d threads (nproc %d)" % (len(files), lib, args.threads, os.cpu_count()))
    print("zuno index (first full run)   %8.2f s   %7.1f files/s   %5.0f %% CPU   peak %.0f MB" %
          (t_zuno, len(files) / t_zuno, 100 * cpu_zuno / t_zuno, rss_zuno))
    if args.zuno_only:
        print("load average %.2f %.2f %.2f" % os.getloadavg())
        print("zuno: " + last)
        return

    thumbs = os.path.join(args.dir, "pillow-thumbs")
    shutil.rmtree(thumbs, ignore_errors=True)
    os.makedirs(thumbs)
    before = resource.getrusage(resource.RUSAGE_SELF)
    start = time.perf_counter()
    with concurrent.futures.ThreadPoolExecutor(args.threads) as pool:
        list(pool.map(lambda p: prepare(p, thumbs), files))
    t_pillow = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_SELF)
    cpu_pillow = after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime

    print("Python + Pillow, same work    %8.2f s   %7.1f files/s   %5.0f %% CPU" %
          (t_pillow, len(files) / t_pillow, 100 * cpu_pillow / t_pillow))
    print("speed-up %.2fx (goal >= 10.0)" % (t_pillow / t_zuno))
    print("load average %.2f %.2f %.2f" % os.getloadavg())
    print("zuno: " + last)


if __name__ == "__main__":
    main()
