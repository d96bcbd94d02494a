#!/usr/bin/python3
"""Huge pictures: a 10,500 x 16,000 RGBA PNG (print-resolution clipart) and a 9,000 x 12,000
JPEG, each indexed alone by `zuno index` (wall time and peak resident memory of the process)
against the same per-file work in Python + Pillow (bench/index_compare.py's reference) in its own
process; then a first run over 1,000 ordinary pictures plus three such PNGs with 1 and with 16
workers.

Usage: /usr/bin/python3 bench/huge_compare.py [--zuno build/zuno] [--dir /tmp/zuno-huge]
       [--skip-library]
The pictures are generated once and reused.
"""
import argparse
import os
import shutil
import subprocess
import sys
import time

import numpy as np
from PIL import Image

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import index_compare  # noqa: E402  (the picture generator and the Pillow reference)

Image.MAX_IMAGE_PIXELS = None


def clipart(path, w, h, seed):
    """Flat shapes with soft edges on a transparent ground, as print clipart is drawn."""
    if os.path.exists(path):
        return
    rng = np.random.default_rng(seed)
    rgba = np.zeros((h, w, 4), np.uint8)
    for _ in range(60):
        x0, y0 = int(rng.integers(0, w - 400)), int(rng.integers(0, h - 400))
        x1, y1 = x0 + int(rng.integers(300, w // 3)), y0 + int(rng.integers(300, h // 3))
        rgba[y0:y1, x0:x1, :3] = rng.integers(0, 255, 3)
        rgba[y0:y1, x0:x1, 3] = int(rng.integers(120, 256))
    # A gradient band and some noise so that the data do not compress to nothing.
    band = np.linspace(0, 255, w, dtype=np.float32)[None, :]
    rgba[h // 3:h // 3 + 2000, :, 0] = band.astype(np.uint8)
    rgba[h // 3:h // 3 + 2000, :, 3] = 255
    rgba[::7, ::5, 1] ^= rng.integers(0, 32, (len(range(0, h, 7)), len(range(0, w, 5))), dtype=np.uint8)
    Image.fromarray(rgba, "RGBA").save(path + ".part.png", compress_level=6)
    os.replace(path + ".part.png", path)


def photo_jpeg(path, w, h, seed):
    if os.path.exists(path):
        return
    rng = np.random.default_rng(seed)
    small = index_compare.photo(rng, w // 6, h // 6)
    img = Image.fromarray(small).resize((w, h), Image.BICUBIC)
    img.save(path + ".part.jpg", quality=90)
    os.replace(path + ".part.jpg", path)


# The child is started by a small Python parent of its own: a child forked from this process
# (which held the generated pictures) would report this process's peak as its own.
MEASURE = """
import os, subprocess, sys, time
start = time.perf_counter()
proc = subprocess.Popen(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
err = proc.stderr.read()
_, status, usage = os.wait4(proc.pid, 0)
sys.stderr.buffer.write(err[-2000:])
print(time.perf_counter() - start, usage.ru_maxrss / 1024.0, status)
"""


def run_measured(cmd, env=None):
    """Wall seconds and peak resident MB of a child process."""
    out = subprocess.run(["/usr/bin/python3", "-c", MEASURE] + cmd, env=env, capture_output=True,
                         text=True)
    wall, mb, status = out.stdout.split()
    if status != "0":
        print("failed: %s\n%s" % (" ".join(cmd), out.stderr))
    return float(wall), float(mb)


def zuno_index(zuno, root, data, workers):
    shutil.rmtree(data, ignore_errors=True)
    env = dict(os.environ, ZUNO_DATA_DIR=data, INDEX_WORKERS=str(workers), SCAN_WORKERS="16")
    return run_measured([zuno, "--root", root, "index"], env)


def pillow_alone(path, thumbs):
    os.makedirs(thumbs, exist_ok=True)
    code = ("import sys; sys.path.insert(0, %r); import index_compare; "
            "index_compare.Image.MAX_IMAGE_PIXELS = None; index_compare.prepare(%r, %r)"
            % (os.path.dirname(os.path.abspath(__file__)), path, thumbs))
    return run_measured(["/usr/bin/python3", "-c", code])


def main():
    ap = argparse.ArgumentParser()
    here = os.path.dirname(os.path.abspath(__file__))
    ap.add_argument("--zuno", default=os.path.join(here, "..", "build", "zuno"))
    ap.add_argument("--dir", default="/tmp/zuno-huge")
    ap.add_argument("--skip-library", action="store_true")
    args = ap.parse_args()
    os.makedirs(args.dir, exist_ok=True)
    pics = os.path.join(args.dir, "pictures")
    os.makedirs(pics, exist_ok=True)
    png = os.path.join(pics, "clipart_10500x16000.png")
    jpg = os.path.join(pics, "poster_9000x12000.jpg")
    clipart(png, 10500, 16000, 1)
    photo_jpeg(jpg, 9000, 12000, 2)

    print("nproc %d, load average before the run %.1f" % (os.cpu_count(), os.getloadavg()[0]))
    print("%-28s %10s %10s %12s %12s" % ("picture, indexed alone", "zuno s", "zuno MB", "Pillow s",
                                          "Pillow MB"))
    for path in (png, jpg):
        alone = os.path.join(args.dir, "alone-" + os.path.basename(path))
        os.makedirs(alone, exist_ok=True)
        link = os.path.join(alone, os.path.basename(path))
        if not os.path.exists(link):
            os.link(path, link)
        zs, zmb = zuno_index(args.zuno, alone, os.path.join(args.dir, "data-alone"), 1)
        ps, pmb = pillow_alone(path, os.path.join(args.dir, "pillow-thumbs"))
        print("%-28s %10.2f %10.0f %12.2f %12.0f" % (os.path.basename(path), zs, zmb, ps, pmb))

    if args.skip_library:
        return
    lib = os.path.join(args.dir, "library")
    index_compare.generate(os.path.join(lib, "ordinary"), 1000)
    big = os.path.join(lib, "huge")
    os.makedirs(big, exist_ok=True)
    for k in range(3):
        target = os.path.join(big, "clipart%d.png" % k)
        if not os.path.exists(target):
            clipart(target, 10500, 16000, 10 + k)
    one, one_mb = zuno_index(args.zuno, lib, os.path.join(args.dir, "data-lib"), 1)
    many, many_mb = zuno_index(args.zuno, lib, os.path.join(args.dir, "data-lib"), 16)
    print("1,000 ordinary + 3 huge PNGs, first run: 1 worker %.2f s (%.0f MB), 16 workers %.2f s "
          "(%.0f MB): %.2fx (goal >= 6x)" % (one, one_mb, many, many_mb, one / many))


if __name__ == "__main__":
    main()
