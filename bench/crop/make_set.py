#!/usr/bin/python3
"""Writes a crop-search test set: a library of long pages (4-8 pictures stacked), ordinary
pictures and look-alike distractors, and crop queries (full-width bands of the long pages,
rectangles of the ordinary pictures, whole-picture copies and pictures not in the library),
re-encoded as JPEG and rescaled. Pictures are drawn from a seed: gradients, shapes, textures,
text-like strokes and photo-like noise fields, so that no two look the same.
Usage: make_set.py OUT_DIR [--pages 40] [--ordinary 60] [--distractors 300] [--seed 7]"""
import argparse, json, math, os, random
from PIL import Image, ImageDraw, ImageFilter
import numpy as np


def picture(rng, w, h):
    nrng = np.random.default_rng(rng.randrange(1 << 30))
    # A smooth colour field (photo-like background) from upsampled noise.
    small = nrng.integers(0, 256, size=(rng.randint(2, 6), rng.randint(2, 6), 3), dtype=np.uint8)
    base = Image.fromarray(small, "RGB").resize((w, h), Image.BICUBIC)
    im = base.convert("RGB")
    d = ImageDraw.Draw(im)
    for _ in range(rng.randint(6, 30)):
        kind = rng.random()
        x0, y0 = rng.randint(-w // 4, w), rng.randint(-h // 4, h)
        x1, y1 = x0 + rng.randint(w // 20, w // 2), y0 + rng.randint(h // 20, h // 2)
        col = tuple(rng.randint(0, 255) for _ in range(3))
        if kind < 0.35:
            d.rectangle([x0, y0, x1, y1], fill=col)
        elif kind < 0.65:
            d.ellipse([x0, y0, x1, y1], fill=col)
        elif kind < 0.8:
            d.line([x0, y0, x1, y1], fill=col, width=rng.randint(2, 12))
        else:
            # text-like strokes: rows of short bars
            bh = rng.randint(6, 18)
            for row in range(rng.randint(1, 5)):
                x = x0
                while x < x1:
                    bw = rng.randint(bh // 2, bh * 2)
                    d.rectangle([x, y0 + row * bh * 2, x + bw, y0 + row * bh * 2 + bh], fill=col)
                    x += bw + rng.randint(2, bh)
    # Texture: fine noise, blurred a little, for photo-like detail.
    noise = nrng.normal(0, rng.uniform(3, 18), size=(h, w, 1))
    arr = np.asarray(im).astype(np.float32) + noise
    im = Image.fromarray(np.clip(arr, 0, 255).astype(np.uint8), "RGB")
    if rng.random() < 0.5:
        im = im.filter(ImageFilter.GaussianBlur(rng.uniform(0.3, 1.2)))
    return im


def look_alike(rng, im):
    """Same layout, other details: a distractor close to a library picture."""
    w, h = im.size
    out = im.copy().filter(ImageFilter.GaussianBlur(rng.uniform(1, 3)))
    d = ImageDraw.Draw(out)
    for _ in range(rng.randint(3, 8)):
        x0, y0 = rng.randint(0, w), rng.randint(0, h)
        col = tuple(rng.randint(0, 255) for _ in range(3))
        d.ellipse([x0, y0, x0 + rng.randint(10, w // 3), y0 + rng.randint(10, h // 3)], fill=col)
    return out


def reencode(rng, im, path):
    scale = rng.uniform(0.6, 1.0)
    w, h = im.size
    q = im.resize((max(1, round(w * scale)), max(1, round(h * scale))), Image.LANCZOS)
    q.save(path, "JPEG", quality=rng.randint(70, 92))
    return scale


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--pages", type=int, default=40)
    ap.add_argument("--ordinary", type=int, default=60)
    ap.add_argument("--distractors", type=int, default=300)
    ap.add_argument("--bands", type=int, default=160)
    ap.add_argument("--rects", type=int, default=120)
    ap.add_argument("--wholes", type=int, default=40)
    ap.add_argument("--seed", type=int, default=7)
    a = ap.parse_args()
    rng = random.Random(a.seed)
    lib = os.path.join(a.out, "library")
    qdir = os.path.join(a.out, "queries")
    os.makedirs(os.path.join(lib, "pages"), exist_ok=True)
    os.makedirs(os.path.join(lib, "pictures"), exist_ok=True)
    os.makedirs(os.path.join(lib, "others"), exist_ok=True)
    os.makedirs(qdir, exist_ok=True)
    truth = []
    pages = []
    for i in range(a.pages):
        w = rng.randint(750, 1242)
        parts = [picture(rng, w, rng.randint(int(w * 0.5), int(w * 1.6))) for _ in range(rng.randint(4, 8))]
        page = Image.new("RGB", (w, sum(p.size[1] for p in parts)))
        y = 0
        for p in parts:
            page.paste(p, (0, y))
            y += p.size[1]
        path = os.path.join(lib, "pages", f"page_{i:03d}.jpg")
        page.save(path, "JPEG", quality=90)
        pages.append((path, page))
    ordinary = []
    for i in range(a.ordinary):
        w, h = rng.choice([(1200, 900), (1000, 1000), (800, 1200), (1600, 900), (1080, 1350), (900, 600)])
        im = picture(rng, w, h)
        path = os.path.join(lib, "pictures", f"pic_{i:03d}.jpg" if i % 3 else f"pic_{i:03d}.png")
        im.save(path, "JPEG", quality=90) if path.endswith(".jpg") else im.save(path)
        ordinary.append((path, im))
    for i in range(a.distractors):
        if i % 3 == 0 and ordinary:
            im = look_alike(rng, rng.choice(ordinary)[1])
        else:
            w, h = rng.choice([(1200, 900), (1000, 1000), (800, 1200), (1600, 900), (750, 4000)])
            im = picture(rng, w, h)
        im.save(os.path.join(lib, "others", f"other_{i:03d}.jpg"), "JPEG", quality=88)
    for i in range(a.bands):
        path, page = rng.choice(pages)
        w, h = page.size
        bh = min(h, round(w * rng.uniform(0.5, 2.2)))
        y = rng.randint(0, h - bh)
        q = os.path.join(qdir, f"band_{i:03d}.jpg")
        s = reencode(rng, page.crop((0, y, w, y + bh)), q)
        truth.append({"query": q, "kind": "band", "source": path, "box": [0, y, w, bh], "scale": s})
    for i in range(a.rects):
        path, im = rng.choice(ordinary)
        w, h = im.size
        cw, ch = round(w * rng.uniform(0.3, 0.8)), round(h * rng.uniform(0.3, 0.8))
        x, y = rng.randint(0, w - cw), rng.randint(0, h - ch)
        q = os.path.join(qdir, f"rect_{i:03d}.jpg")
        s = reencode(rng, im.crop((x, y, x + cw, y + ch)), q)
        truth.append({"query": q, "kind": "rect", "source": path, "box": [x, y, cw, ch], "scale": s})
    for i in range(a.wholes):
        if i % 2 == 0:
            path, im = rng.choice(ordinary)
            kind = "copy"
        else:
            path, im = None, picture(rng, rng.choice([800, 1000, 1200]), rng.choice([600, 900, 1200]))
            kind = "absent"
        q = os.path.join(qdir, f"{kind}_{i:03d}.jpg")
        reencode(rng, im, q)
        truth.append({"query": q, "kind": kind, "source": path})
    with open(os.path.join(a.out, "truth.json"), "w") as f:
        json.dump(truth, f, indent=1)


if __name__ == "__main__":
    main()
