#!/usr/bin/python3
# Writes small seed files for the fuzz targets into fuzz/corpus (run with /usr/bin/python3).
import io, os, struct, sys
from PIL import Image

here = os.path.dirname(os.path.abspath(__file__))
dec = os.path.join(here, "corpus", "decode")
psd = os.path.join(here, "corpus", "psd")
os.makedirs(dec, exist_ok=True)
os.makedirs(psd, exist_ok=True)

def grad(mode, size=(13, 9)):
    im = Image.new("RGBA", size)
    im.putdata([(x * 19 % 256, y * 28 % 256, (x * y) % 256, (x + y) * 12 % 256)
                for y in range(size[1]) for x in range(size[0])])
    if mode == "I;16":
        import numpy
        return Image.fromarray((numpy.arange(size[0] * size[1], dtype=numpy.uint16).reshape(size[1], size[0]) * 500))
    return im.convert(mode) if mode != "RGBA" else im

def save(name, im, fmt, **kw):
    b = io.BytesIO()
    im.save(b, fmt, **kw)
    open(os.path.join(dec, name), "wb").write(b.getvalue())
    return b.getvalue()

save("a.png", grad("RGB"), "PNG")
save("b.png", grad("RGBA"), "PNG")
save("c.png", grad("P"), "PNG", transparency=3)
save("d.png", grad("LA"), "PNG")
save("e.png", grad("I;16"), "PNG")
save("f.png", grad("RGB"), "PNG", interlace=1)
save("a.jpg", grad("RGB"), "JPEG", quality=80)
save("b.jpg", grad("RGB"), "JPEG", progressive=True)
save("c.jpg", grad("L"), "JPEG")
save("d.jpg", grad("CMYK"), "JPEG")
save("a.gif", grad("P"), "GIF", transparency=2)
save("b.gif", grad("RGB"), "GIF", interlace=True)
save("a.bmp", grad("RGB"), "BMP")
save("b.bmp", grad("P"), "BMP")
save("c.bmp", grad("RGBA"), "BMP")
save("a.tif", grad("RGB"), "TIFF")
save("b.tif", grad("CMYK"), "TIFF", compression="tiff_lzw")
save("c.tif", grad("RGBA"), "TIFF", compression="tiff_deflate")
save("d.tif", grad("P"), "TIFF")
save("e.tif", grad("I;16"), "TIFF")
save("a.webp", grad("RGB"), "WEBP")
save("b.webp", grad("RGBA"), "WEBP", lossless=True)
save("c.webp", grad("RGBA"), "WEBP", quality=50)
thumb = io.BytesIO(); grad("RGB", (6, 4)).save(thumb, "JPEG"); thumb = thumb.getvalue()

def packbits(row):
    out = bytearray(); i = 0
    while i < len(row):
        n = min(128, len(row) - i)
        out.append(n - 1); out += row[i:i + n]; i += n
    return bytes(out)

def write_psd(name, mode, channels, depth, planes, w, h, rle=False, version=1, palette=b"", thumbnail=None):
    out = bytearray(b"8BPS") + struct.pack(">H6xHIIHH", version, channels, h, w, depth, mode)
    out += struct.pack(">I", len(palette)) + palette
    res = bytearray()
    if thumbnail is not None:
        data = b"\0" * 28 + thumbnail
        res += b"8BIM" + struct.pack(">H", 1036) + b"\0\0" + struct.pack(">I", len(data)) + data
        if len(data) % 2: res += b"\0"
    out += struct.pack(">I", len(res)) + res
    out += struct.pack(">Q" if version == 2 else ">I", 0)
    rows = [p[y * len(p) // h:(y + 1) * len(p) // h] for p in planes for y in range(h)]
    if rle:
        packed = [packbits(r) for r in rows]
        out += struct.pack(">H", 1)
        out += b"".join(struct.pack(">I" if version == 2 else ">H", len(p)) for p in packed)
        out += b"".join(packed)
    else:
        out += struct.pack(">H", 0) + b"".join(rows)
    open(os.path.join(psd, name), "wb").write(out)
    open(os.path.join(dec, name), "wb").write(out)

w, h = 5, 3
plane = lambda k, bpp=1: bytes((i * k) % 256 for i in range(w * h * bpp))
write_psd("rgb.psd", 3, 3, 8, [plane(1), plane(3), plane(7)], w, h, thumbnail=thumb)
write_psd("rgba_rle.psd", 3, 4, 8, [plane(1), plane(3), plane(7), plane(11)], w, h, rle=True)
write_psd("cmyk.psd", 4, 4, 8, [plane(1), plane(2), plane(5), plane(9)], w, h)
write_psd("grey16.psb", 1, 1, 16, [plane(5, 2)], w, h, rle=True, version=2)
write_psd("lab.psd", 9, 3, 8, [plane(1), plane(3), plane(7)], w, h)
write_psd("index.psd", 2, 1, 8, [plane(13)], w, h, palette=bytes(range(256)) * 3)
write_psd("bitmap.psd", 0, 1, 1, [bytes([0b10110000, 0b01000000, 0b11100000])], w, h)
# The crop window decoder: six bytes choosing the window, then a JPEG file.
crop = os.path.join(here, "corpus", "crop_window")
os.makedirs(crop, exist_ok=True)
for name, im, kw, prefix in (("plain", grad("RGB", (40, 72)), {"quality": 85}, b"\x40\x80\xa0\x60\x10\x10"),
                             ("progressive", grad("RGB", (33, 20)), {"progressive": True}, b"\x00\x00\xff\xff\x00\x00"),
                             ("grey", grad("L", (24, 40)), {}, b"\x80\x10\x40\xf0\x05\x40"),
                             ("subsampled", grad("RGB", (50, 30)), {"subsampling": 2}, b"\x20\x40\x80\x80\x02\x02")):
    b = io.BytesIO(); im.save(b, "JPEG", **kw)
    open(os.path.join(crop, name + ".bin"), "wb").write(prefix + b.getvalue())
print("seeds written")
