#!/usr/bin/python3
"""Cross-checks the indexed fingerprints against Pillow on a few hundred generated pictures.

Writes a varied corpus (photo-like, clipart with transparency, pixel art, flat colours, tall
pages; JPEG, PNG, GIF, BMP, TIFF and WebP in many modes) into a temporary folder, computes the
reference fingerprints with Pillow + numpy (tests/fixtures/make_golden.py), runs
`zuno --root <folder> --db <tmp>/x.sqlite3 index` and compares the stored `images` and
`image_regions` rows field by field.

    /usr/bin/python3 bench/fingerprint_crosscheck.py [--zuno build/zuno] [--keep] [--only SUBSTR]

Exit status 0 when at least 99.5% of the pictures match in every field (the perceptual hash of
a picture of one flat colour is left out: it is decided by rounding noise in the DCT). Files that
Pillow cannot read at all have nothing to compare with: they are listed apart when zuno indexes
them and are left out of the figures.
"""
import argparse
import collections
import io
import json
import os
import shutil
import sqlite3
import struct
import subprocess
import sys
import tempfile
import time
import warnings
import zlib

import numpy as np
from PIL import Image, ImageDraw, ImageFile, ImageFilter

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(REPO, "tests", "fixtures"))
import make_golden as ref  # noqa: E402  (the independent Python reference)
import multiprocessing  # noqa: E402

REQUIRED_RATE = 0.995

# The product's decoder settings: truncated files decode as far as their data go, no pixel limit.
ImageFile.LOAD_TRUNCATED_IMAGES = True
warnings.simplefilter("ignore")
Image.MAX_IMAGE_PIXELS = None


# ----------------------------------------------------------------------------- content

def photo(w, h, seed):
    """Smooth gradients, blurred shapes and sensor-like noise; made small and upscaled when big."""
    rng = np.random.RandomState(seed)
    f = max(1, int(np.ceil(np.sqrt(w * h / 250_000))))
    gw, gh = max(1, w // f), max(1, h // f)
    yy, xx = np.mgrid[0:gh, 0:gw].astype(np.float32)
    img = np.zeros((gh, gw, 3), np.float32)
    for c in range(3):
        a, b, p = rng.uniform(-1, 1), rng.uniform(-1, 1), rng.uniform(0, 6)
        img[:, :, c] = 128 + 90 * np.sin(a * xx / gw * 5 + b * yy / gh * 4 + p)
    base = Image.fromarray(np.clip(img, 0, 255).astype(np.uint8), "RGB")
    draw = ImageDraw.Draw(base)
    for _ in range(rng.randint(3, 9)):
        x0, y0 = rng.uniform(-0.2, 1.0) * gw, rng.uniform(-0.2, 1.0) * gh
        x1, y1 = x0 + rng.uniform(0.05, 0.6) * gw, y0 + rng.uniform(0.05, 0.6) * gh
        col = tuple(int(v) for v in rng.randint(0, 256, 3))
        if rng.rand() < 0.5:
            draw.ellipse([x0, y0, x1, y1], fill=col)
        else:
            draw.rectangle([x0, y0, x1, y1], fill=col)
    base = base.filter(ImageFilter.GaussianBlur(radius=max(0.5, min(gw, gh) / 60)))
    if (gw, gh) != (w, h):
        base = base.resize((w, h), Image.Resampling.BICUBIC)
    if w * h > 4_000_000:
        return base  # sensor noise on the huge ones costs more than it tells
    arr = np.asarray(base)
    noise = np.random.default_rng(seed).integers(0, 17, arr.shape, dtype=np.uint8)
    # Saturating add of noise in -8..8 without leaving uint8.
    arr = np.where(arr > 247, 247, arr) + noise
    arr = np.where(arr < 8, 8, arr) - 8
    return Image.fromarray(arr.astype(np.uint8), "RGB")


def clipart(w, h, seed, soft=False):
    """RGBA with a large transparent background and hard-edged solid shapes."""
    rng = np.random.RandomState(seed)
    im = Image.new("RGBA", (w, h), (0, 0, 0, 0))
    draw = ImageDraw.Draw(im)
    for _ in range(rng.randint(2, 7)):
        pts = [(float(rng.uniform(0.1, 0.9) * w), float(rng.uniform(0.1, 0.9) * h))
               for _ in range(rng.randint(3, 7))]
        col = tuple(int(v) for v in rng.randint(0, 256, 3)) + (int(rng.choice([255, 255, 180, 90])),)
        draw.polygon(pts, fill=col)
    if soft:
        im = im.filter(ImageFilter.GaussianBlur(radius=1.5))
    return im


def pixel_art(w, h, seed, cell=8, colours=12):
    """Game-art style: a few colours, blocky cells, a transparent key colour."""
    rng = np.random.RandomState(seed)
    cw, ch = max(1, w // cell), max(1, h // cell)
    idx = rng.randint(0, colours, (ch, cw)).astype(np.uint8)
    idx[: ch // 3, :] = 0
    pal = [0, 0, 0] + list(rng.randint(0, 256, 3 * (colours - 1)))
    small = Image.fromarray(idx, "P")
    small.putpalette([int(v) for v in pal] + [0] * (768 - 3 * colours))
    return small.resize((w, h), Image.Resampling.NEAREST)


def page(w, h, seed):
    """A tall product page: bands of photos, flat panels and text-like stripes."""
    rng = np.random.RandomState(seed)
    im = Image.new("RGB", (w, h), (250, 250, 248))
    y = 0
    k = 0
    while y < h:
        band = int(rng.uniform(0.3, 1.2) * w)
        kind = k % 3
        if kind == 0:
            im.paste(photo(w, min(band, h - y), seed * 31 + k), (0, y))
        elif kind == 1:
            d = ImageDraw.Draw(im)
            col = tuple(int(v) for v in rng.randint(0, 256, 3))
            d.rectangle([0, y, w, y + band], fill=col)
            for line in range(y + 20, min(h, y + band) - 10, 28):
                d.rectangle([30, line, 30 + int(rng.uniform(0.3, 0.9) * (w - 60)), line + 10],
                            fill=(20, 20, 20))
        else:
            d = ImageDraw.Draw(im)
            for line in range(y + 10, min(h, y + band), 22):
                d.rectangle([40, line, 40 + int(rng.uniform(0.2, 0.8) * (w - 80)), line + 8],
                            fill=(60, 60, 70))
        y += band
        k += 1
    return im


def exif_orientation(o):
    exif = Image.Exif()
    exif[0x0112] = o
    return exif.tobytes()


# ------------------------------------------------------------------ hand-written encoders

def _chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def png_raw(array, bit_depth, colour_type, interlaced=False, palette=None, trns=None):
    """PNG from a (h, w, c) sample array; Adam7 when asked (Pillow writes neither that nor 16-bit)."""
    if array.ndim == 2:
        array = array[:, :, None]
    h, w = array.shape[:2]
    dtype = ">u2" if bit_depth == 16 else np.uint8

    def rows(a):
        return b"".join(b"\x00" + a[y].astype(dtype).tobytes() for y in range(a.shape[0]))

    if interlaced:
        raw = b""
        for x0, y0, dx, dy in ((0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4),
                               (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2)):
            sub = array[y0::dy, x0::dx]
            if sub.shape[0] and sub.shape[1]:
                raw += rows(sub)
    else:
        raw = rows(array)
    out = b"\x89PNG\r\n\x1a\n" + _chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, bit_depth,
                                                             colour_type, 0, 0, int(interlaced)))
    if palette is not None:
        out += _chunk(b"PLTE", bytes(palette))
    if trns is not None:
        out += _chunk(b"tRNS", trns)
    return out + _chunk(b"IDAT", zlib.compress(raw, 6)) + _chunk(b"IEND", b"")


def tiff_raw(array, extra_alpha=False):
    """Uncompressed 16-bit RGB / RGBA baseline TIFF, little-endian, one strip."""
    h, w, c = array.shape
    data = array.astype("<u2").tobytes()
    entries = [(256, 4, 1, w), (257, 4, 1, h), (258, 3, c, None), (259, 3, 1, 1),
               (262, 3, 1, 2), (273, 4, 1, None), (277, 3, 1, c), (278, 4, 1, h),
               (279, 4, 1, len(data)), (284, 3, 1, 1)]
    if extra_alpha:
        entries.append((338, 3, 1, 2))
    ifd_size = 2 + 12 * len(entries) + 4
    bits_at = 8 + ifd_size
    data_at = bits_at + 2 * c
    out = b"II*\x00" + struct.pack("<I", 8) + struct.pack("<H", len(entries))
    for tag, typ, count, value in entries:
        if tag == 258:
            out += struct.pack("<HHII", tag, typ, count, bits_at if c > 2 else 16)
        elif tag == 273:
            out += struct.pack("<HHII", tag, typ, count, data_at)
        elif typ == 3:
            out += struct.pack("<HHIHH", tag, typ, count, value, 0)
        else:
            out += struct.pack("<HHII", tag, typ, count, value)
    out += struct.pack("<I", 0) + struct.pack("<%dH" % c, *([16] * c))
    return out + data


# ------------------------------------------------------------------------------ corpus

def _writers(folder, files):
    def save(name, kind, im, fmt, **kw):
        im.save(os.path.join(folder, name), fmt, **kw)
        files.append((name, kind))

    def write(name, kind, data):
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
        files.append((name, kind))

    return save, write


def sizes_section(save, write):

    sizes = [(1, 1), (2, 3), (3, 2), (5, 7), (8, 8), (9, 8), (13, 40), (31, 17), (32, 32),
             (37, 29), (40, 1), (96, 96), (97, 89), (131, 7), (7, 131), (160, 120), (257, 193),
             (641, 479), (1009, 613), (1920, 1080), (2047, 1531), (32, 57), (57, 32), (9, 100),
             (100, 8), (96, 200), (200, 96), (9, 8 * 97), (32, 2300)]
    seed = 100
    for w, h in sizes:
        seed += 1
        im = photo(w, h, seed)
        save("jpeg_%dx%d.jpg" % (w, h), "jpeg", im, "JPEG", quality=85)
        save("png_%dx%d.png" % (w, h), "png/RGB", im, "PNG", compress_level=1)
        if w * h < 400_000:
            save("webp_%dx%d.webp" % (w, h), "webp/lossy", im, "WEBP", quality=80)
            save("bmp_%dx%d.bmp" % (w, h), "bmp/24", im, "BMP")



def large_section(save, write):
    big = photo(6000, 4000, 7)
    save("jpeg_6000x4000.jpg", "jpeg/large", big, "JPEG", quality=90)
    save("png_4000x3000.png", "png/large", big.resize((4000, 3000)), "PNG", compress_level=1)



def jpeg_section(save, write):
    # JPEG: qualities, subsampling, progressive, grey, CMYK, orientations, ICC.
    seed = 200
    for q in (30, 60, 75, 90, 95, 100):
        for sub, label in ((0, "444"), (1, "422"), (2, "420")):
            seed += 1
            w, h = 200 + seed % 37, 150 + seed % 23
            save("jpeg_q%d_%s.jpg" % (q, label), "jpeg/%s" % label, photo(w, h, seed), "JPEG",
                 quality=q, subsampling=sub)
    for i, (w, h) in enumerate(((333, 251), (17, 13), (1023, 767), (5, 3))):
        save("jpeg_progressive_%d.jpg" % i, "jpeg/progressive", photo(w, h, 300 + i), "JPEG",
             quality=80, progressive=True, subsampling=i % 3)
        save("jpeg_grey_%d.jpg" % i, "jpeg/L", photo(w, h, 310 + i).convert("L"), "JPEG",
             quality=85)
        save("jpeg_cmyk_%d.jpg" % i, "jpeg/CMYK", photo(w, h, 320 + i).convert("CMYK"), "JPEG",
             quality=90)
        save("jpeg_optimized_%d.jpg" % i, "jpeg/optimized", photo(w, h, 330 + i), "JPEG",
             quality=88, optimize=True)
        save("jpeg_restart_%d.jpg" % i, "jpeg/restart", photo(w, h, 335 + i), "JPEG",
             quality=88, restart_marker_blocks=3)
    for o in range(1, 9):
        for j, (w, h) in enumerate(((120, 80), (61, 37), (1600, 1200))):
            save("jpeg_orient%d_%d.jpg" % (o, j), "jpeg/orientation", photo(w, h, 340 + 3 * o + j),
                 "JPEG", quality=85, exif=exif_orientation(o))
    from PIL import ImageCms
    srgb = ImageCms.ImageCmsProfile(ImageCms.createProfile("sRGB")).tobytes()
    save("jpeg_icc.jpg", "jpeg/icc", photo(300, 200, 380), "JPEG", quality=85, icc_profile=srgb)



def png_section(save, write):
    # PNG modes.
    for i, (w, h) in enumerate(((160, 120), (33, 47), (400, 300), (3, 5))):
        s = 400 + 10 * i
        base = photo(w, h, s)
        art = clipart(w, h, s + 1)
        save("png_rgba_clip_%d.png" % i, "png/RGBA", art, "PNG")
        save("png_rgba_soft_%d.png" % i, "png/RGBA", clipart(w, h, s + 2, soft=True), "PNG")
        rgba = base.copy()
        rgba.putalpha(ref.alpha_mask(w, h, s + 3))
        save("png_rgba_photo_%d.png" % i, "png/RGBA", rgba, "PNG")
        la = base.convert("L")
        la.putalpha(ref.alpha_mask(w, h, s + 4))
        save("png_la_%d.png" % i, "png/LA", la, "PNG")
        save("png_l_%d.png" % i, "png/L", base.convert("L"), "PNG")
        save("png_p_%d.png" % i, "png/P", base.quantize(200), "PNG")
        save("png_p_trns_%d.png" % i, "png/P+tRNS", base.quantize(64), "PNG",
             transparency=bytes([0, 128, 30] + [255] * 61))
        save("png_p_trns1_%d.png" % i, "png/P+tRNS", art.convert("RGB").quantize(16), "PNG",
             transparency=0)
        save("png_pixelart_%d.png" % i, "png/P+tRNS", pixel_art(w, h, s + 5), "PNG",
             transparency=0)
        save("png_p4bit_%d.png" % i, "png/P4", base.quantize(12), "PNG", bits=4)
        save("png_p2bit_%d.png" % i, "png/P2", base.quantize(4), "PNG", bits=2)
        save("png_1bit_%d.png" % i, "png/1", base.convert("1"), "PNG")
        key = base.quantize(16).convert("RGB")
        save("png_rgb_key_%d.png" % i, "png/RGB+tRNS", key, "PNG", transparency=key.getpixel((0, 0)))
        save("png_l_key_%d.png" % i, "png/L+tRNS", base.convert("L"), "PNG", transparency=128)
        save("png_rgba_to_p_%d.png" % i, "png/P+tRNS", art.quantize(32), "PNG")
        a = np.asarray(base)
        m = np.asarray(ref.alpha_mask(w, h, s + 6))
        write("png_adam7_rgb_%d.png" % i, "png/Adam7", png_raw(a, 8, 2, interlaced=True))
        write("png_adam7_rgba_%d.png" % i, "png/Adam7",
              png_raw(np.dstack([a, m]), 8, 6, interlaced=True))
        write("png_adam7_l_%d.png" % i, "png/Adam7", png_raw(a[:, :, 0], 8, 0, interlaced=True))
        a16 = a.astype(np.uint16) * 257 + np.uint16(i * 37)
        m16 = m.astype(np.uint16) * 256 + np.uint16(200)
        write("png16_rgb_%d.png" % i, "png/16", png_raw(a16, 16, 2))
        write("png16_rgba_%d.png" % i, "png/16", png_raw(np.dstack([a16, m16]), 16, 6))
        write("png16_l_%d.png" % i, "png/16", png_raw(a16[:, :, 1], 16, 0))
        write("png16_la_%d.png" % i, "png/16", png_raw(np.dstack([a16[:, :, 2], m16]), 16, 4))
        write("png16_adam7_rgba_%d.png" % i, "png/16",
              png_raw(np.dstack([a16, m16]), 16, 6, interlaced=True))
        pal = base.quantize(20)
        pdata = pal.getpalette()[: 3 * 20]
        write("png_adam7_p_trns_%d.png" % i, "png/Adam7",
              png_raw(np.asarray(pal), 8, 3, interlaced=True, palette=pdata,
                      trns=bytes([0, 60, 200])))
    save("png_orient6.png", "png/orientation", photo(90, 50, 470), "PNG", exif=exif_orientation(6))
    save("png_orient5_rgba.png", "png/orientation", clipart(90, 50, 471), "PNG",
         exif=exif_orientation(5))



def gif_section(save, write):
    # GIF.
    for i, (w, h) in enumerate(((160, 120), (31, 17), (500, 333))):
        s = 500 + 10 * i
        base = photo(w, h, s)
        save("gif_opaque_%d.gif" % i, "gif/P", base.quantize(64), "GIF")
        save("gif_trns_%d.gif" % i, "gif/P+trns", base.quantize(32), "GIF", transparency=3)
        save("gif_pixelart_%d.gif" % i, "gif/P+trns", pixel_art(w, h, s + 1), "GIF", transparency=0)
        save("gif_grey_%d.gif" % i, "gif/L", base.convert("L"), "GIF")
        frames = [photo(w, h, s + 2 + k).quantize(64) for k in range(3)]
        save("gif_anim_%d.gif" % i, "gif/animated", frames[0], "GIF", save_all=True,
             append_images=frames[1:], duration=100, loop=0)
        cf = [clipart(w, h, s + 5 + k) for k in range(3)]
        save("gif_anim_trns_%d.gif" % i, "gif/animated", cf[0], "GIF", save_all=True,
             append_images=cf[1:], duration=80, disposal=2)



def bmp_section(save, write):
    # BMP.
    for i, (w, h) in enumerate(((160, 120), (33, 7), (301, 211))):
        base = photo(w, h, 600 + i)
        save("bmp_p_%d.bmp" % i, "bmp/P", base.quantize(100), "BMP")
        save("bmp_1_%d.bmp" % i, "bmp/1", base.convert("1"), "BMP")
        save("bmp_l_%d.bmp" % i, "bmp/L", base.convert("L"), "BMP")
        rgba = base.copy()
        rgba.putalpha(ref.alpha_mask(w, h, 610 + i))
        save("bmp_32_%d.bmp" % i, "bmp/32", rgba, "BMP")



def tiff_section(save, write):
    # TIFF.
    for i, (w, h) in enumerate(((160, 120), (37, 23), (700, 500))):
        s = 700 + 10 * i
        base = photo(w, h, s)
        for comp in ("raw", "tiff_lzw", "tiff_adobe_deflate", "packbits", "jpeg"):
            save("tiff_%s_%d.tif" % (comp, i), "tiff/" + comp, base, "TIFF", compression=comp)
        save("tiff_lzw_l_%d.tif" % i, "tiff/L", base.convert("L"), "TIFF", compression="tiff_lzw")
        save("tiff_cmyk_%d.tif" % i, "tiff/CMYK", base.convert("CMYK"), "TIFF")
        save("tiff_cmyk_lzw_%d.tif" % i, "tiff/CMYK", base.convert("CMYK"), "TIFF",
             compression="tiff_lzw")
        rgba = base.copy()
        rgba.putalpha(ref.alpha_mask(w, h, s + 1))
        save("tiff_rgba_%d.tif" % i, "tiff/RGBA", rgba, "TIFF")
        save("tiff_rgba_clip_%d.tif" % i, "tiff/RGBA", clipart(w, h, s + 2), "TIFF",
             compression="tiff_adobe_deflate")
        la = base.convert("L")
        la.putalpha(ref.alpha_mask(w, h, s + 3))
        save("tiff_la_%d.tif" % i, "tiff/LA", la, "TIFF")
        save("tiff_p_%d.tif" % i, "tiff/P", base.quantize(50), "TIFF")
        save("tiff_1_%d.tif" % i, "tiff/1", base.convert("1"), "TIFF", compression="group4")
        g16 = (np.asarray(base.convert("L"), dtype=np.uint16) * 251).astype(np.uint16)
        save("tiff_l16_%d.tif" % i, "tiff/16", Image.fromarray(g16, "I;16"), "TIFF")
        a16 = np.asarray(base).astype(np.uint16) * 257 + np.uint16(11 * i)
        write("tiff_rgb16_%d.tif" % i, "tiff/16", tiff_raw(a16))
        m16 = np.asarray(ref.alpha_mask(w, h, s + 4)).astype(np.uint16) * 257
        write("tiff_rgba16_%d.tif" % i, "tiff/16", tiff_raw(np.dstack([a16, m16]), True))
    save("tiff_orient6.tif", "tiff/orientation", photo(60, 40, 790), "TIFF",
         exif=exif_orientation(6))
    save("tiff_orient3.tif", "tiff/orientation", photo(61, 39, 791), "TIFF",
         exif=exif_orientation(3))



def webp_section(save, write):
    # WebP.
    for i, (w, h) in enumerate(((160, 120), (37, 23), (800, 600), (1, 1))):
        s = 800 + 10 * i
        base = photo(w, h, s)
        save("webp_lossy_q50_%d.webp" % i, "webp/lossy", base, "WEBP", quality=50)
        save("webp_lossless_%d.webp" % i, "webp/lossless", base, "WEBP", lossless=True)
        art = clipart(w, h, s + 1)
        save("webp_alpha_lossless_%d.webp" % i, "webp/alpha", art, "WEBP", lossless=True)
        save("webp_alpha_lossy_%d.webp" % i, "webp/alpha", art, "WEBP", quality=80)
        rgba = base.copy()
        rgba.putalpha(ref.alpha_mask(w, h, s + 2))
        save("webp_alpha_photo_%d.webp" % i, "webp/alpha", rgba, "WEBP", quality=85)
        frames = [photo(w, h, s + 3 + k) for k in range(3)]
        save("webp_anim_%d.webp" % i, "webp/animated", frames[0], "WEBP", save_all=True,
             append_images=frames[1:], duration=100, quality=75)
        cf = [clipart(w, h, s + 6 + k) for k in range(2)]
        save("webp_anim_alpha_%d.webp" % i, "webp/animated", cf[0], "WEBP", save_all=True,
             append_images=cf[1:], duration=100, lossless=True)
    save("webp_orient6.webp", "webp/orientation", photo(90, 50, 890), "WEBP", quality=80,
         exif=exif_orientation(6))



def flat_section(save, write):
    # Flat colours.
    for i, (w, h, col) in enumerate(((64, 64, (0, 0, 0)), (100, 50, (255, 255, 255)),
                                     (33, 77, (12, 200, 99)), (1, 1, (128, 128, 128)),
                                     (640, 480, (250, 10, 10)))):
        im = Image.new("RGB", (w, h), col)
        save("flat_%d.png" % i, "flat", im, "PNG")
        save("flat_%d.jpg" % i, "flat", im, "JPEG", quality=90)
    save("flat_transparent.png", "flat", Image.new("RGBA", (40, 30), (10, 200, 30, 0)), "PNG")
    save("flat_transparent.webp", "flat", Image.new("RGBA", (40, 30), (10, 200, 30, 0)), "WEBP",
         lossless=True)



def tall_section(save, write):
    # Tall pages (region tiles).
    for i, (w, h) in enumerate(((916, 2200), (917, 2200), (1000, 2400), (750, 5000),
                                (1400, 6000), (2800, 12000), (1500, 3600), (300, 8000),
                                (1401, 3400), (1125, 4001))):
        im = page(w, h, 900 + i)
        save("tall_%dx%d.jpg" % (w, h), "tall/jpeg", im, "JPEG", quality=82)
        if w * h <= 4_000_000:
            save("tall_%dx%d.png" % (w, h), "tall/png", im.quantize(64), "PNG")
    tall_art = clipart(800, 4000, 950)
    save("tall_clip_800x4000.png", "tall/RGBA", tall_art, "PNG")
    save("tall_orient6_3000x1000.jpg", "tall/orientation", page(3000, 1000, 951), "JPEG",
         quality=85, exif=exif_orientation(6))
    save("tall_webp_1200x3200.webp", "tall/webp", page(1200, 3200, 952), "WEBP", quality=80)


def bmp_raw(w, h, bpp, rows, header=40, compression=0, masks=None, palette=None, top_down=False):
    """A BMP from already packed rows (bottom-up unless top_down), any header size."""
    pal = b"".join(bytes([b, g, r, 0]) for r, g, b in palette) if palette else b""
    info = struct.pack("<IiiHHIIiiII", header, w, -h if top_down else h, 1, bpp, compression,
                       len(rows), 2835, 2835, len(palette) if palette else 0, 0)
    extra = b""
    if masks is not None and header == 40:
        extra = struct.pack("<3I", *masks[:3])
    elif header > 40:
        m = list(masks or (0, 0, 0, 0)) + [0] * 4
        info += struct.pack("<4I", *m[:4])
        info += b"\x00" * (header - len(info))
    offset = 14 + len(info) + len(extra) + len(pal)
    head = b"BM" + struct.pack("<IHHI", offset + len(rows), 0, 0, offset)
    return head + info + extra + pal + rows


def _pad_rows(lines):
    return b"".join(l + b"\x00" * (-len(l) % 4) for l in lines)


def rle8(idx):
    out = b""
    for row in idx[::-1]:
        x = 0
        while x < len(row):
            n = 1
            while x + n < len(row) and n < 255 and row[x + n] == row[x]:
                n += 1
            out += bytes([n, row[x]])
            x += n
        out += b"\x00\x00"
    return out + b"\x00\x01"


def rle4(idx):
    out = b""
    for row in idx[::-1]:
        x = 0
        while x < len(row):
            n = min(254, len(row) - x)
            a, b = row[x], row[x + 1] if x + 1 < len(row) else 0
            # A run of alternating pairs: take as many pixels as keep the pattern.
            k = 1
            while k < n and row[x + k] == (a if k % 2 == 0 else b):
                k += 1
            out += bytes([k, (a << 4) | b])
            x += k
        out += b"\x00\x00"
    return out + b"\x00\x01"


def exif_ifd0(entries, big_endian=False):
    """A bare EXIF block with IFD0 entries (tag, type, value) and an APP1 prefix."""
    e = ">" if big_endian else "<"
    out = (b"MM\x00*" if big_endian else b"II*\x00") + struct.pack(e + "I", 8)
    out += struct.pack(e + "H", len(entries))
    for tag, typ, value in entries:
        if typ == 3:
            out += struct.pack(e + "HHIHH", tag, typ, 1, value, 0)
        else:
            out += struct.pack(e + "HHII", tag, typ, 1, value)
    return b"Exif\x00\x00" + out + struct.pack(e + "I", 0)


def tiff8_raw(array, extra):
    """Uncompressed 8-bit RGBA TIFF with the given ExtraSamples kind."""
    h, w, c = array.shape
    data = array.astype(np.uint8).tobytes()
    entries = [(256, 4, 1, w), (257, 4, 1, h), (258, 3, c, None), (259, 3, 1, 1),
               (262, 3, 1, 2), (273, 4, 1, None), (277, 3, 1, c), (278, 4, 1, h),
               (279, 4, 1, len(data)), (284, 3, 1, 1), (338, 3, 1, extra)]
    bits_at = 8 + 2 + 12 * len(entries) + 4
    data_at = bits_at + 2 * c
    out = b"II*\x00" + struct.pack("<I", 8) + struct.pack("<H", len(entries))
    for tag, typ, count, value in entries:
        if tag == 258:
            out += struct.pack("<HHII", tag, typ, count, bits_at)
        elif tag == 273:
            out += struct.pack("<HHII", tag, typ, count, data_at)
        elif typ == 3:
            out += struct.pack("<HHIHH", tag, typ, count, value, 0)
        else:
            out += struct.pack("<HHII", tag, typ, count, value)
    return out + struct.pack("<I", 0) + struct.pack("<%dH" % c, *([8] * c)) + data


def edge_section(save, write):
    # BMP layouts that other programs write.
    for i, (w, h) in enumerate(((61, 43), (160, 120))):
        s = 1000 + 10 * i
        base = photo(w, h, s)
        a = np.asarray(base)
        m = np.asarray(ref.alpha_mask(w, h, s + 1))
        bgra = np.dstack([a[:, :, 2], a[:, :, 1], a[:, :, 0], m])
        lines = [r.tobytes() for r in bgra[::-1]]
        rows = _pad_rows(lines)
        for header in (40, 108, 124):
            write("bmp_v%d_bitfields_alpha_%d.bmp" % (header, i), "bmp/bitfields",
                  bmp_raw(w, h, 32, rows, header, 3, (0xFF0000, 0xFF00, 0xFF, 0xFF000000)))
        write("bmp_v124_rgb32_%d.bmp" % i, "bmp/bitfields", bmp_raw(w, h, 32, rows, 124, 0))
        write("bmp_top_down_%d.bmp" % i, "bmp/24",
              bmp_raw(w, h, 24, _pad_rows([r.tobytes() for r in a[:, :, ::-1]]), top_down=True))
        r5, g6, b5 = (a[:, :, 0] >> 3).astype(np.uint16), (a[:, :, 1] >> 2).astype(np.uint16), \
            (a[:, :, 2] >> 3).astype(np.uint16)
        p565 = (r5 << 11) | (g6 << 5) | b5
        p555 = (r5 << 10) | ((g6 >> 1) << 5) | b5
        write("bmp_565_%d.bmp" % i, "bmp/16", bmp_raw(
            w, h, 16, _pad_rows([r.astype("<u2").tobytes() for r in p565[::-1]]), 40, 3,
            (0xF800, 0x7E0, 0x1F)))
        write("bmp_555_%d.bmp" % i, "bmp/16", bmp_raw(
            w, h, 16, _pad_rows([r.astype("<u2").tobytes() for r in p555[::-1]])))
        q = base.quantize(16)
        idx = np.asarray(q)
        pal = [tuple(q.getpalette()[3 * k: 3 * k + 3]) for k in range(16)]
        write("bmp_rle8_%d.bmp" % i, "bmp/rle", bmp_raw(w, h, 8, rle8(idx), 40, 1, palette=pal))
        write("bmp_rle4_%d.bmp" % i, "bmp/rle", bmp_raw(w, h, 4, rle4(idx), 40, 2, palette=pal))
        packed = [bytes((int(r[k]) << 4) | (int(r[k + 1]) if k + 1 < w else 0)
                        for k in range(0, w, 2)) for r in idx[::-1]]
        write("bmp_4bit_%d.bmp" % i, "bmp/P", bmp_raw(w, h, 4, _pad_rows(packed), palette=pal))

        # TIFF: premultiplied alpha, big-endian 16-bit, several pages.
        pre = np.dstack([(a.astype(np.uint16) * m[:, :, None] // 255).astype(np.uint8), m])
        write("tiff_assoc_alpha_%d.tif" % i, "tiff/RGBA", tiff8_raw(pre, 1))
        write("tiff_unassoc_alpha_%d.tif" % i, "tiff/RGBA", tiff8_raw(np.dstack([a, m]), 2))
        g16 = (np.asarray(base.convert("L"), dtype=np.uint16) * 257).astype(np.uint16)
        save("tiff_l16b_%d.tif" % i, "tiff/16", Image.fromarray(g16, "I;16").convert("I;16B")
             if False else Image.fromarray(g16, "I;16"), "TIFF", compression="tiff_lzw")
        save("tiff_pages_%d.tif" % i, "tiff/multipage", base, "TIFF", save_all=True,
             append_images=[photo(w, h, s + 2), photo(w // 2 + 1, h, s + 3)])
        save("tiff_lzw_predictor_%d.tif" % i, "tiff/tiff_lzw", base.convert("CMYK"), "TIFF",
             compression="tiff_lzw")

        # EXIF variants: big-endian, LONG-typed, orientation only in a later APP1.
        for name, exif in (("mm6", exif_ifd0([(0x010F, 2, 0), (0x0112, 3, 6)], True)),
                           ("mm8", exif_ifd0([(0x0112, 3, 8), (0x0131, 4, 0)], True)),
                           ("long6", exif_ifd0([(0x0112, 4, 6)])),
                           ("zero", exif_ifd0([(0x0112, 3, 0)])),
                           ("nine", exif_ifd0([(0x0112, 3, 9)]))):
            save("jpeg_exif_%s_%d.jpg" % (name, i), "jpeg/exif", base, "JPEG", quality=85,
                 exif=exif)
        png_exif = exif_ifd0([(0x0112, 3, 6)])
        info = __import__("PIL.PngImagePlugin", fromlist=["PngInfo"]).PngInfo()
        info.add_text("Raw profile type exif",
                      "\nexif\n%8d\n%s\n" % (len(png_exif), png_exif.hex()), zip=True)
        save("png_raw_profile_exif_%d.png" % i, "png/orientation", base, "PNG", pnginfo=info)
        info = __import__("PIL.PngImagePlugin", fromlist=["PngInfo"]).PngInfo()
        info.add_itxt("XML:com.adobe.xmp", '<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF>'
                      '<rdf:Description tiff:Orientation="8"/></rdf:RDF></x:xmpmeta>')
        save("png_xmp_orientation_%d.png" % i, "png/orientation", base, "PNG", pnginfo=info)
        save("webp_exif_mm6_%d.webp" % i, "webp/orientation", base, "WEBP", quality=80,
             exif=exif_ifd0([(0x0112, 3, 6)], True))

        # APNG and GIF pictures whose first frame is smaller than the screen.
        frames = [photo(w, h, s + 4 + k) for k in range(3)]
        save("apng_%d.png" % i, "png/APNG", frames[0], "PNG", save_all=True,
             append_images=frames[1:], duration=100)
        cf = [clipart(w, h, s + 7 + k) for k in range(2)]
        save("apng_alpha_%d.png" % i, "png/APNG", cf[0], "PNG", save_all=True,
             append_images=cf[1:], duration=100, disposal=1, blend=1)
        buf = io.BytesIO()
        base.quantize(32).crop((0, 0, w // 2, h // 2)).save(buf, "GIF", transparency=1)
        g = bytearray(buf.getvalue())
        struct.pack_into("<HH", g, 6, w, h)
        at = g.index(b"\x2c", 13 + 3 * (2 << (g[10] & 7)))
        struct.pack_into("<HH", g, at + 1, w // 4, h // 3)
        write("gif_offset_frame_%d.gif" % i, "gif/offset", bytes(g))
        g2 = bytearray(buf.getvalue())
        struct.pack_into("<HH", g2, 6, w, h)
        g2[g2.index(b"\x21\xf9\x04") + 3] &= 0xFE  # no transparency: the rest is background
        g2[11] = 5
        write("gif_offset_opaque_%d.gif" % i, "gif/offset", bytes(g2))

        # Cut-off files.
        jb = io.BytesIO()
        base.save(jb, "JPEG", quality=85)
        write("broken_jpeg_%d.jpg" % i, "broken", jb.getvalue()[: len(jb.getvalue()) * 2 // 3])
        pb = io.BytesIO()
        base.save(pb, "PNG")
        write("broken_png_%d.png" % i, "broken", pb.getvalue()[: len(pb.getvalue()) * 2 // 3])
        write("jpeg_no_eoi_%d.jpg" % i, "jpeg/cut", jb.getvalue()[:-2])
        write("jpeg_trailing_%d.jpg" % i, "jpeg/cut", jb.getvalue() + b"\x00garbage" * 9)
        gb = io.BytesIO()
        base.quantize(64).save(gb, "GIF")
        write("broken_gif_%d.gif" % i, "broken", gb.getvalue()[: len(gb.getvalue()) * 2 // 3])
        wb = io.BytesIO()
        base.save(wb, "WEBP", quality=80)
        write("broken_webp_%d.webp" % i, "broken", wb.getvalue()[: len(wb.getvalue()) * 2 // 3])
        tb = io.BytesIO()
        base.save(tb, "TIFF", compression="tiff_lzw")
        write("broken_tiff_%d.tif" % i, "broken", tb.getvalue()[: len(tb.getvalue()) * 2 // 3])
        write("png_named_jpg_%d.jpg" % i, "png/RGB", pb.getvalue())


def png_packed(values, bit_depth, colour_type, palette=None, trns=None):
    """PNG with 1, 2 or 4-bit samples packed from a (h, w) array."""
    h, w = values.shape
    per = 8 // bit_depth
    raw = b""
    for row in values:
        padded = list(row) + [0] * (-w % per)
        packed = bytes(sum(int(padded[k + j]) << (8 - bit_depth * (j + 1)) for j in range(per))
                       for k in range(0, len(padded), per))
        raw += b"\x00" + packed
    out = b"\x89PNG\r\n\x1a\n" + _chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, bit_depth,
                                                             colour_type, 0, 0, 0))
    if palette is not None:
        out += _chunk(b"PLTE", bytes(palette))
    if trns is not None:
        out += _chunk(b"tRNS", trns)
    return out + _chunk(b"IDAT", zlib.compress(raw)) + _chunk(b"IEND", b"")


def tiff_layout(array, bits=8, photometric=2, extra=None, planar=False, tile=None):
    """Uncompressed TIFF: chunky or planar strips, or tiles, any sample count, 8 or 16 bits."""
    h, w, c = array.shape
    dt = np.uint8 if bits == 8 else np.dtype("<u2")
    chunks = []
    if tile:
        tw, th = tile
        for ty in range(0, h, th):
            for tx in range(0, w, tw):
                t = np.zeros((th, tw, c), dt)
                part = array[ty:ty + th, tx:tx + tw]
                t[: part.shape[0], : part.shape[1]] = part
                chunks.append(t.astype(dt).tobytes())
    elif planar:
        chunks = [array[:, :, k].astype(dt).tobytes() for k in range(c)]
    else:
        chunks = [array.astype(dt).tobytes()]
    entries = [(256, 4, [w]), (257, 4, [h]), (258, 3, [bits] * c), (259, 3, [1]),
               (262, 3, [photometric]), (277, 3, [c]), (284, 3, [2 if planar else 1])]
    if tile:
        entries += [(322, 4, [tile[0]]), (323, 4, [tile[1]]), (324, 4, None), (325, 4, None)]
    else:
        entries += [(273, 4, None), (278, 4, [h]), (279, 4, None)]
    if extra is not None:
        entries.append((338, 3, [extra]))
    entries.sort()
    n = len(chunks)
    ifd_at = 8
    blob_at = ifd_at + 2 + 12 * len(entries) + 4
    blobs = b""
    data_at = blob_at + 4096  # room for the arrays
    offsets, at = [], data_at
    for ch in chunks:
        offsets.append(at)
        at += len(ch)
    out = b"II*\x00" + struct.pack("<I", ifd_at) + struct.pack("<H", len(entries))
    for tag, typ, vals in entries:
        if tag in (273, 324):
            vals = offsets
        elif tag in (279, 325):
            vals = [len(ch) for ch in chunks]
        fmt = "<%d%s" % (len(vals), "H" if typ == 3 else "I")
        packed = struct.pack(fmt, *vals)
        if len(packed) <= 4:
            out += struct.pack("<HHI", tag, typ, len(vals)) + packed + b"\x00" * (4 - len(packed))
        else:
            out += struct.pack("<HHII", tag, typ, len(vals), blob_at + len(blobs))
            blobs += packed
    out += struct.pack("<I", 0) + blobs
    out += b"\x00" * (data_at - len(out))
    return out + b"".join(chunks)


def more_section(save, write):
    for i, (w, h) in enumerate(((61, 43), (160, 120))):
        s = 1100 + 10 * i
        base = photo(w, h, s)
        a = np.asarray(base)
        m = np.asarray(ref.alpha_mask(w, h, s + 1))
        grey = np.asarray(base.convert("L"))
        for bits in (1, 2, 4):
            v = grey >> (8 - bits)
            write("png_grey%dbit_%d.png" % (bits, i), "png/L-low", png_packed(v, bits, 0))
            write("png_grey%dbit_trns_%d.png" % (bits, i), "png/L-low",
                  png_packed(v, bits, 0, trns=struct.pack(">H", 1)))
        idx = (np.asarray(base.quantize(12)) % 12).astype(np.uint8)
        write("png_short_plte_%d.png" % i, "png/P-short",
              png_raw(idx, 8, 3, palette=[10, 200, 30, 250, 250, 0, 0, 0, 255, 90, 90, 90]))
        write("tiff_extra_unspecified_%d.tif" % i, "tiff/extra",
              tiff_layout(np.dstack([a, m]), extra=0))
        write("tiff_planar_%d.tif" % i, "tiff/planar", tiff_layout(a, planar=True))
        write("tiff_planar_rgba_%d.tif" % i, "tiff/planar",
              tiff_layout(np.dstack([a, m]), planar=True, extra=2))
        write("tiff_tiled_%d.tif" % i, "tiff/tiled", tiff_layout(a, tile=(32, 32)))
        write("tiff_tiled_rgba_%d.tif" % i, "tiff/tiled",
              tiff_layout(np.dstack([a, m]), tile=(16, 32), extra=2))
        cmyk = np.asarray(base.convert("CMYK")).astype(np.uint16) * 257
        write("tiff_cmyk16_%d.tif" % i, "tiff/16", tiff_layout(cmyk, 16, photometric=5))
        write("tiff_la16_%d.tif" % i, "tiff/16", tiff_layout(
            np.dstack([grey.astype(np.uint16) * 257, m.astype(np.uint16) * 257]), 16, 1, extra=2))
        write("tiff_grey_planar_alpha_%d.tif" % i, "tiff/planar",
              tiff_layout(np.dstack([grey, m]), photometric=1, planar=True, extra=2))
        cmyk8 = np.asarray(base.convert("CMYK"))
        for extra in (0, 1, 2):
            write("tiff_cmyka_x%d_%d.tif" % (extra, i), "tiff/CMYK",
                  tiff_layout(np.dstack([cmyk8, m]), photometric=5, extra=extra))
        f32 = Image.fromarray(grey.astype(np.float32) * 1.5 - 40, "F")
        save("tiff_float_%d.tif" % i, "tiff/F", f32, "TIFF")
        save("tiff_int32_%d.tif" % i, "tiff/I", Image.fromarray(grey.astype(np.int32) * 2 - 100, "I"),
             "TIFF")
    for o in range(2, 9):
        pic = photo(47, 29, 1150 + o)
        save("tiff_lzw_orient%d.tif" % o, "tiff/orientation", pic, "TIFF", compression="tiff_lzw",
             exif=exif_orientation(o))
        art = clipart(47, 29, 1160 + o)
        save("tiff_rgba_orient%d.tif" % o, "tiff/orientation", art, "TIFF",
             compression="tiff_adobe_deflate", exif=exif_orientation(o))
        save("png_rgba_orient%d.png" % o, "png/orientation", art, "PNG", exif=exif_orientation(o))
        save("webp_orient%d.webp" % o, "webp/orientation", pic, "WEBP", lossless=True,
             exif=exif_orientation(o))
    for w, h in ((1, 2500), (3, 7001), (10000, 50), (4, 9000), (2, 2)):
        save("odd_%dx%d.png" % (w, h), "png/extreme", photo(w, h, w * 7 + h), "PNG")
    save("odd_tall_alpha_700x3000.png", "tall/RGBA", clipart(700, 3000, 1190), "PNG")


SECTIONS = [edge_section, more_section, tall_section, large_section, png_section, sizes_section, jpeg_section, tiff_section,
            webp_section, gif_section, bmp_section, flat_section]


# Layouts that other programs write and broken files: reported apart from the common corpus.
UNUSUAL_SECTIONS = (edge_section, more_section)


def _run_section(job):
    folder, index = job
    files = []
    SECTIONS[index](*_writers(folder, files))
    unusual = SECTIONS[index] in UNUSUAL_SECTIONS
    return [(name, kind, unusual) for name, kind in files]


def build_corpus(folder, pool):
    """Writes the pictures; returns [(file name, kind)]."""
    parts = pool.map(_run_section, [(folder, i) for i in range(len(SECTIONS))], chunksize=1)
    return [f for part in parts for f in part]


# ---------------------------------------------------------------------------- reference

def reference(path):
    try:
        return _reference(path)
    except Exception as error:  # Pillow could not read it: the index should record no row
        return {"error": "%s: %s" % (type(error).__name__, error), "pil": "error"}


def _reference(path):
    im = Image.open(path)
    rgb = ref.normalize(im)
    entry = ref.features(rgb)
    entry["regions"] = ref.regions(rgb)
    lo_hi = rgb.getextrema()
    entry["flat"] = all(lo == hi for lo, hi in lo_hi)
    entry["pil"] = "%s/%s" % (im.format, im.mode)
    return entry


def product_rows(db_path):
    con = sqlite3.connect(db_path)
    images = {}
    for path, w, h, ph, dh, cj in con.execute(
            "SELECT path, width, height, phash, dhash, color_json FROM images"):
        images[os.path.basename(path)] = {"width": w, "height": h, "phash": ph, "dhash": dh,
                                          "color_json": cj, "regions": []}
    for path, idx, x, y, w, h, ph, dh, cj in con.execute(
            "SELECT path, region_index, x, y, width, height, phash, dhash, color_json "
            "FROM image_regions ORDER BY path, region_index"):
        name = os.path.basename(path)
        if name in images:
            images[name]["regions"].append({"region_index": idx, "x": x, "y": y, "width": w,
                                            "height": h, "phash": ph, "dhash": dh,
                                            "color_json": cj})
    con.close()
    return images


def hamming(a, b):
    try:
        return bin(int(a, 16) ^ int(b, 16)).count("1")
    except (TypeError, ValueError):
        return -1


def compare(expected, got):
    """Returns a list of (field, detail) differences."""
    if "error" in expected:
        # Nothing to compare with: counted apart, not as a mismatch.
        return [] if got is None else [("read_by_zuno_only", "Pillow: " + expected["error"])]
    if got is None:
        return [("missing", "not indexed")]
    diffs = []
    for field in ("width", "height", "dhash", "color_json") + (() if expected["flat"] else ("phash",)):
        if expected[field] != got[field]:
            detail = "%r != %r" % (got[field], expected[field])
            if field.endswith("hash"):
                detail += " (%d bits)" % hamming(got[field], expected[field])
            if field == "color_json":
                a, b = json.loads(got[field]), json.loads(expected[field])
                detail = "max bin diff %.6f" % max(abs(x - y) for x, y in zip(a, b))
            diffs.append((field, detail))
    er, gr = expected["regions"], got["regions"]
    if len(er) != len(gr):
        diffs.append(("regions", "%d tiles != %d" % (len(gr), len(er))))
    else:
        for e, g in zip(er, gr):
            for field in ("region_index", "x", "y", "width", "height", "phash", "dhash",
                          "color_json"):
                if e[field] != g[field]:
                    diffs.append(("region." + field, "tile %d: %r != %r" % (e["region_index"],
                                                                           g[field], e[field])))
                    break
    return diffs


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--zuno", default=os.path.join(REPO, "build", "zuno"))
    ap.add_argument("--keep", action="store_true", help="keep the temporary folder")
    ap.add_argument("--only", default="", help="keep only files whose name contains this")
    ap.add_argument("--show", type=int, default=25, help="mismatches to print")
    args = ap.parse_args()

    tmp = tempfile.mkdtemp(prefix="zuno_crosscheck_")
    lib = os.path.join(tmp, "library")
    os.makedirs(lib)
    try:
        t0 = time.time()
        pool = multiprocessing.Pool(min(12, os.cpu_count() or 1))
        files = [f for f in build_corpus(lib, pool) if args.only in f[0]]
        if args.only:
            for name in os.listdir(lib):
                if args.only not in name:
                    os.remove(os.path.join(lib, name))
        t1 = time.time()
        refs = pool.map(reference, [os.path.join(lib, f[0]) for f in files], chunksize=1)
        pool.close()
        expected = {f[0]: e for f, e in zip(files, refs)}
        t2 = time.time()
        env = dict(os.environ, ZUNO_DATA_DIR=os.path.join(tmp, "data"))
        db = os.path.join(tmp, "x.sqlite3")
        run = subprocess.run([args.zuno, "--root", lib, "--db", db, "index"], env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        t3 = time.time()
        if run.returncode != 0:
            print(run.stdout[-3000:])
            print("zuno index exited with %d" % run.returncode)
        got = product_rows(db) if os.path.exists(db) else {}

        per_kind = collections.defaultdict(lambda: [0, 0])
        per_pil = collections.defaultdict(lambda: [0, 0])
        per_field = collections.Counter()
        failures = []
        common = [0, 0]
        zuno_only = []
        for name, kind, unusual in files:
            e = expected[name]
            diffs = compare(e, got.get(name))
            if diffs and diffs[0][0] == "read_by_zuno_only":
                zuno_only.append((name, diffs[0][1]))
                continue
            ok = not diffs
            if not unusual:
                common[0] += ok
                common[1] += 1
            for table, key in ((per_kind, kind), (per_pil, e["pil"])):
                table[key][0] += ok
                table[key][1] += 1
            for field, _ in diffs:
                per_field[field] += 1
            if diffs:
                failures.append((name, e["pil"], diffs))

        total = len(files) - len(zuno_only)
        matched = total - len(failures)
        print("corpus %d pictures: written %.1fs, reference %.1fs, zuno index %.1fs"
              % (len(files), t1 - t0, t2 - t1, t3 - t2))
        print("\nmatches by kind:")
        for key in sorted(per_kind):
            m, n = per_kind[key]
            print("  %-22s %4d / %-4d%s" % (key, m, n, "" if m == n else "  <--"))
        print("\nmatches by Pillow format/mode:")
        for key in sorted(per_pil):
            m, n = per_pil[key]
            print("  %-22s %4d / %-4d%s" % (key, m, n, "" if m == n else "  <--"))
        if per_field:
            print("\nmismatching fields:", dict(per_field))
            print("\nfirst mismatches:")
            for name, pil, diffs in failures[: args.show]:
                print("  %s (%s)" % (name, pil))
                for field, detail in diffs[:4]:
                    print("      %-14s %s" % (field, detail))
        if zuno_only:
            print("\nread by zuno but not by Pillow (left out of the figures): %d" % len(zuno_only))
            for name, detail in zuno_only[: args.show]:
                print("  %s: %s" % (name, detail))
        rate = matched / total if total else 0.0
        print("\ncommon corpus: %d / %d match; unusual layouts and broken files: %d / %d"
              % (common[0], common[1], matched - common[0], total - common[1]))
        print("\nMATCH %d / %d = %.2f%% (flat pictures' phash excluded; required %.1f%%)"
              % (matched, total, 100 * rate, 100 * REQUIRED_RATE))
        if args.keep:
            print("kept", tmp)
        return 0 if rate >= REQUIRED_RATE and run.returncode == 0 else 1
    finally:
        if not args.keep:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
