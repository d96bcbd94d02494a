#!/usr/bin/python3
"""Writes the small picture library and the query pictures the browser tests use.

    make_fixtures.py LIBRARY_DIR QUERY_DIR

Library: eight distinct posters (seeded random shapes), a 750×6000 long page made of distinct
bands, and a broken PSD that the index run reports as an error. Queries: a poster re-encoded as a
1-megapixel JPEG, a PNG of another poster (for pasting) and one band of the long page cut out
exactly where the index cuts a tile.
"""
import os
import random
import sys

from PIL import Image, ImageDraw

POSTERS = ["海报_春季新品", "海报_夏日促销", "品牌_蓝色标志", "品牌_橙色标志",
           "插画_山与湖", "插画_城市夜景", "图标_圆形组合", "图标_方块阵列"]


def shapes(img, seed):
    rnd = random.Random(seed)
    draw = ImageDraw.Draw(img)
    w, h = img.size
    for _ in range(14):
        x0, y0 = rnd.randrange(w), rnd.randrange(h)
        x1, y1 = x0 + rnd.randrange(w // 8, w // 2), y0 + rnd.randrange(h // 8, h // 2)
        color = tuple(rnd.randrange(256) for _ in range(3))
        if rnd.random() < 0.5:
            draw.ellipse([x0, y0, x1, y1], fill=color)
        else:
            draw.rectangle([x0, y0, x1, y1], fill=color)
    return img


def poster(i, size=(640, 480)):
    rnd = random.Random(1000 + i)
    base = tuple(rnd.randrange(256) for _ in range(3))
    return shapes(Image.new("RGB", size, base), 2000 + i)


def long_page():
    page = Image.new("RGB", (750, 6000), (250, 250, 250))
    band_h = 500
    for b in range(6000 // band_h):
        band = shapes(Image.new("RGB", (750, band_h), tuple(random.Random(b).randrange(256) for _ in range(3))), 5000 + b)
        page.paste(band, (0, b * band_h))
    return page


def main():
    lib, queries = sys.argv[1], sys.argv[2]
    for sub in ("海报", "品牌", "长图"):
        os.makedirs(os.path.join(lib, sub), exist_ok=True)
    os.makedirs(queries, exist_ok=True)
    for i, name in enumerate(POSTERS):
        folder = "海报" if i < 2 else "品牌" if i < 4 else ""
        poster(i).save(os.path.join(lib, folder, name + ".png"))
    page = long_page()
    page.save(os.path.join(lib, "长图", "长图_首页改版.png"))
    with open(os.path.join(lib, "长图", "损坏的设计稿.psd"), "wb") as f:
        f.write(b"8BPS\x00\x01" + b"\x00" * 200)

    # A 1-megapixel JPEG of poster 0 (what a designer drops from a chat window).
    poster(0).resize((1155, 866), Image.LANCZOS).save(os.path.join(queries, "query_1mp.jpg"), quality=90)
    poster(4).save(os.path.join(queries, "paste.png"))
    poster(2).transpose(Image.FLIP_LEFT_RIGHT).save(os.path.join(queries, "mirror.png"))
    # The tile at y=2176 with height 1088 (1.45 × width) of the long page.
    page.crop((0, 2176, 750, 2176 + 1088)).save(os.path.join(queries, "region.png"))
    # Something the library does not hold.
    rnd = random.Random(99)
    Image.frombytes("RGB", (300, 500), bytes(rnd.randrange(256) for _ in range(300 * 500 * 3))).save(os.path.join(queries, "unrelated.png"))


if __name__ == "__main__":
    main()
