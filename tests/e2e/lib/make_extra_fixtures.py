#!/usr/bin/python3
"""Adds to the browser tests' library what the second-round checks need, and their queries.

    make_extra_fixtures.py LIBRARY_DIR QUERY_DIR

Library: an identical copy of a poster in another folder, a 5120×2880 picture, and files that are
no pictures (an empty PSD, a text file named .jpg, a broken PNG). Queries: a poster as TIFF, as a
PSD (uncompressed composite) and, where libheif can encode HEVC, as HEIC.
"""
import ctypes
import os
import random
import shutil
import struct
import sys

from PIL import Image, ImageDraw

sys.path.insert(0, os.path.dirname(__file__))
from make_fixtures import poster, shapes  # noqa: E402


def write_psd(img, path):
    rgb = img.convert("RGB")
    w, h = rgb.size
    out = bytearray(b"8BPS" + struct.pack(">H", 1) + b"\0" * 6 + struct.pack(">HIIHH", 3, h, w, 8, 3))
    out += struct.pack(">I", 0) + struct.pack(">I", 0) + struct.pack(">I", 0)
    out += struct.pack(">H", 0)
    for band in rgb.split():
        out += band.tobytes()
    with open(path, "wb") as f:
        f.write(bytes(out))


class HeifError(ctypes.Structure):
    _fields_ = [("code", ctypes.c_int), ("subcode", ctypes.c_int), ("message", ctypes.c_char_p)]


def write_heic(img, path):
    """True when written; libheif without an HEVC encoder leaves it out."""
    try:
        lib = ctypes.CDLL("libheif.so.1")
    except OSError:
        return False
    lib.heif_context_alloc.restype = ctypes.c_void_p
    for name in ("heif_context_get_encoder_for_format", "heif_image_create", "heif_image_add_plane",
                 "heif_context_encode_image", "heif_context_write_to_file", "heif_encoder_set_lossy_quality"):
        getattr(lib, name).restype = HeifError
    lib.heif_image_get_plane.restype = ctypes.POINTER(ctypes.c_uint8)
    ctx = ctypes.c_void_p(lib.heif_context_alloc())
    enc = ctypes.c_void_p()
    if lib.heif_context_get_encoder_for_format(ctx, 1, ctypes.byref(enc)).code != 0:
        return False
    lib.heif_encoder_set_lossy_quality(enc, 90)
    rgb = img.convert("RGB")
    w, h = rgb.size
    image = ctypes.c_void_p()
    if lib.heif_image_create(w, h, 1, 10, ctypes.byref(image)).code != 0:  # RGB, interleaved RGB
        return False
    if lib.heif_image_add_plane(image, 10, w, h, 8).code != 0:
        return False
    stride = ctypes.c_int()
    plane = lib.heif_image_get_plane(image, 10, ctypes.byref(stride))
    data = rgb.tobytes()
    for y in range(h):
        ctypes.memmove(ctypes.addressof(plane.contents) + y * stride.value, data[y * w * 3:(y + 1) * w * 3], w * 3)
    handle = ctypes.c_void_p()
    if lib.heif_context_encode_image(ctx, image, enc, None, ctypes.byref(handle)).code != 0:
        return False
    return lib.heif_context_write_to_file(ctx, path.encode()).code == 0


def main():
    lib, queries = sys.argv[1], sys.argv[2]
    os.makedirs(os.path.join(lib, "海报", "备份", "2026 春季"), exist_ok=True)
    shutil.copy(os.path.join(lib, "海报", "海报_夏日促销.png"), os.path.join(lib, "海报", "备份", "2026 春季", "海报_夏日促销.png"))
    os.makedirs(os.path.join(lib, "大图"), exist_ok=True)
    wide = shapes(Image.new("RGB", (5120, 2880), (30, 90, 160)), 7100)
    draw = ImageDraw.Draw(wide)
    for x in range(0, 5120, 64):  # fine stripes: a scaled picture would blur them
        draw.line([(x, 0), (x, 40)], fill=(255, 255, 255), width=1)
    wide.save(os.path.join(lib, "大图", "宽幅_5120x2880.png"))
    os.makedirs(os.path.join(lib, "杂项"), exist_ok=True)
    open(os.path.join(lib, "杂项", "empty.psd"), "wb").close()
    with open(os.path.join(lib, "杂项", "notes.jpg"), "w", encoding="utf-8") as f:
        f.write("这不是图片\n")
    with open(os.path.join(lib, "杂项", "坏图.png"), "wb") as f:
        f.write(bytes(random.Random(3).randrange(256) for _ in range(500)))

    q = poster(1)
    q.save(os.path.join(queries, "query.tif"))
    write_psd(q, os.path.join(queries, "query.psd"))
    if not write_heic(q, os.path.join(queries, "query.heic")):
        print("make_extra_fixtures: no HEVC encoder, query.heic left out")


if __name__ == "__main__":
    main()
