// TIFF through libtiff: first page; 1- to 16-bit grey, RGB, palette, CMYK, with alpha; what the
// direct path does not cover goes through libtiff's own RGBA conversion.
#include <tiffio.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/error.hpp"
#include "imaging/decoders.hpp"
#include "imaging/memory_budget.hpp"

namespace zuno::imaging {

namespace {

// Read cursor over the caller's bytes, handed to libtiff as its client handle. It borrows data and
// never frees it, so the buffer must outlive the TIFF handle. pos may lie beyond size after a
// seek.
struct TiffSource {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t pos = 0;
};

// Copies at most what is left of the buffer: with 10 bytes left, a request for 64 returns 10 and
// moves pos to the end. At or past the end it returns 0, which libtiff sees as a short read.
tmsize_t tiff_read(thandle_t h, void* out, tmsize_t length) {
  auto* s = static_cast<TiffSource*>(h);
  if (length <= 0 || s->pos >= s->size) return 0;
  std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(length), s->size - s->pos);
  std::memcpy(out, s->data + s->pos, n);
  s->pos += n;
  return static_cast<tmsize_t>(n);
}
tmsize_t tiff_write(thandle_t, void*, tmsize_t) { return 0; }
toff_t tiff_seek(thandle_t h, toff_t offset, int whence) {
  auto* s = static_cast<TiffSource*>(h);
  // Any whence other than SEEK_CUR and SEEK_END counts from the start.
  std::uint64_t base = whence == SEEK_CUR ? s->pos : whence == SEEK_END ? s->size : 0;
  std::uint64_t target = base + offset;
  // toff_t is unsigned, so a backward move arrives as a huge number and is recognised by its sign
  // once cast. From pos 100 an offset of -30 gives back = 30 and target = 70; an offset of -130
  // would land before the start and returns -1 with pos unchanged.
  if (whence != SEEK_SET && static_cast<std::int64_t>(offset) < 0) {
    std::uint64_t back = static_cast<std::uint64_t>(-static_cast<std::int64_t>(offset));
    if (back > base) return static_cast<toff_t>(-1);
    target = base - back;
  }
  // A target past the end is accepted, because tiff_read checks pos against size before it
  // subtracts them.
  s->pos = static_cast<std::size_t>(std::min<std::uint64_t>(target, SIZE_MAX));
  return target;
}
int tiff_close(thandle_t) { return 0; }
toff_t tiff_size(thandle_t h) { return static_cast<TiffSource*>(h)->size; }
// Lends out the caller's buffer itself. The cast only satisfies libtiff's signature, and since
// nothing is allocated here tiff_unmap has nothing to release.
int tiff_map(thandle_t h, void** base, toff_t* size) {
  auto* s = static_cast<TiffSource*>(h);
  *base = const_cast<std::uint8_t*>(s->data);
  *size = s->size;
  return 1;
}
void tiff_unmap(thandle_t, void*, toff_t) {}

// The handlers are global to the process, so setting them once is enough, and call_once keeps
// concurrent first decodes from racing. Without this libtiff would print its messages to stderr.
void silence_libtiff() {
  static std::once_flag once;
  std::call_once(once, [] {
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);
  });
}

// Closes the handle on every way out, exceptions included.
struct TiffCloser {
  TIFF* tif;
  ~TiffCloser() {
    if (tif) TIFFClose(tif);
  }
};

// One sample of `bits` (1..16) at sample index i of a packed row, as read.
inline unsigned sample_at(const std::uint8_t* row, std::size_t i, int bits) {
  if (bits == 8) return row[i];
  if (bits == 16) {
    std::uint16_t v;
    std::memcpy(&v, row + i * 2, 2);  // libtiff hands samples over in native order
    return v;
  }
  std::size_t bit = i * static_cast<std::size_t>(bits);
  // Packed samples start at the high bit of each byte. With 4 bits and i = 3, bit is 12, so byte 1
  // is read with a shift of 8 - 4 - 4 = 0, which gives its low half. Only one byte is looked at,
  // so this branch needs widths that divide 8; the direct path lets through 1, 2 and 4.
  unsigned byte = row[bit / 8];
  return (byte >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
}

Image decode_via_rgba(TIFF* tif, int width, int height, int orientation) {
  MemoryReservation reservation;
  Image image = allocate_decoded(width, height, PixelMode::RGBA, reservation);
  std::vector<std::uint32_t> raster;
  // The raster is a second full-size buffer of 4 bytes per pixel beside the image, so it is
  // reserved on its own, before the memory is taken.
  MemoryReservation raster_reservation = reserve_decode_memory(decode_bytes_for(width, height, 4), width, height);
  raster.assign(static_cast<std::size_t>(width) * height, 0);
  // Asking for a top-left origin puts the top row first in the raster; libtiff's default is
  // bottom-up. The final 0 tells it to carry on after read errors.
  TIFFReadRGBAImageOriented(tif, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
                            raster.data(), ORIENTATION_TOPLEFT, 0);
  for (std::size_t i = 0; i < raster.size(); ++i) {
    std::uint32_t p = raster[i];
    std::uint8_t* o = image.data.data() + i * 4;
    // libtiff packs the four channels into one 32-bit integer. Its macros take them out by
    // shifting, so the byte order of the output does not depend on the machine.
    o[0] = static_cast<std::uint8_t>(TIFFGetR(p));
    o[1] = static_cast<std::uint8_t>(TIFFGetG(p));
    o[2] = static_cast<std::uint8_t>(TIFFGetB(p));
    o[3] = static_cast<std::uint8_t>(TIFFGetA(p));
  }
  image.orientation = orientation;
  return image;
}

// 32-bit grey (float or integer) as the reference library reduces it to 8 bits: clamped to
// 0..255, floats truncated toward zero (NaN gives 0).
Image decode_grey32(TIFF* tif, int width, int height, int orientation, std::uint16_t sample_format) {
  MemoryReservation reservation;
  Image image = allocate_decoded(width, height, PixelMode::L, reservation);
  image.orientation = orientation;
  auto to_l = [&](const std::uint8_t* p) -> std::uint8_t {
    if (sample_format == SAMPLEFORMAT_IEEEFP) {
      float v;
      std::memcpy(&v, p, 4);
      // Written as a negated comparison so that NaN falls into the zero case along with negatives.
      // Large values are caught before the cast, since converting an out-of-range float to an
      // integer type is undefined. 254.9 becomes 254.
      return !(v > 0.0f) ? 0 : v >= 255.0f ? 255 : static_cast<std::uint8_t>(v);
    }
    std::int32_t v;
    std::memcpy(&v, p, 4);  // unsigned samples read as signed too, as the reference does
    // An unsigned sample of 3000000000 reads as a negative number here and so becomes 0, not 255.
    return static_cast<std::uint8_t>(std::clamp<std::int32_t>(v, 0, 255));
  };
  const std::size_t row_bytes = static_cast<std::size_t>(width) * 4;
  std::uint32_t rows_per_strip = static_cast<std::uint32_t>(height);
  TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rows_per_strip);
  // The tag's default is a huge number meaning one strip for the whole picture, so anything above
  // the height is brought down to it.
  if (rows_per_strip == 0 || rows_per_strip > static_cast<std::uint32_t>(height))
    rows_per_strip = static_cast<std::uint32_t>(height);
  const tmsize_t strip_size = TIFFStripSize(tif);
  // Without a usable strip size there is nothing to read into, and the image goes back as
  // allocated.
  if (strip_size <= 0) return image;
  MemoryReservation strip_reservation =
      reserve_decode_memory(static_cast<std::size_t>(strip_size), width, height);
  std::vector<std::uint8_t> strip(static_cast<std::size_t>(strip_size));
  const tstrip_t strips = TIFFNumberOfStrips(tif);
  for (tstrip_t s = 0; s < strips; ++s) {
    const std::uint32_t first = s * rows_per_strip;
    // Surplus strips beyond the last row are ignored. With height 100 and 32 rows per strip the
    // strips start at rows 0, 32, 64 and 96, and a fifth would start at 128.
    if (first >= static_cast<std::uint32_t>(height)) break;
    const tmsize_t got = TIFFReadEncodedStrip(tif, s, strip.data(), strip_size);
    if (got <= 0) continue;  // a damaged or missing strip leaves its rows empty
    for (std::uint32_t r = 0; r < rows_per_strip && first + r < static_cast<std::uint32_t>(height); ++r) {
      // Only complete rows are taken from a short strip. With 400 bytes per row and 1000 bytes
      // read, rows 0 and 1 are converted, and row 2 would need 1200.
      if (static_cast<std::size_t>(r + 1) * row_bytes > static_cast<std::size_t>(got)) break;
      std::uint8_t* out = image.row(static_cast<int>(first + r));
      const std::uint8_t* in = strip.data() + r * row_bytes;
      for (int x = 0; x < width; ++x) out[x] = to_l(in + static_cast<std::size_t>(x) * 4);
    }
  }
  return image;
}

}  // namespace

namespace {

// Rows in increasing order, into the whole picture or a strip at a time into a sink; rows never
// written stay zeros.
struct RowWriter {
  virtual ~RowWriter() = default;
  virtual std::uint8_t* row(int y) = 0;
};

// Rows go straight into the image, which is held by reference and must outlive the writer.
struct WholeRows final : RowWriter {
  explicit WholeRows(Image& image) : image(image) {}
  std::uint8_t* row(int y) override { return image.row(y); }
  Image& image;
};

// A window of 64 rows moving down the picture, so a streamed decode never holds all the pixels.
// Rows must be asked for in non-decreasing order, because a row that has been flushed cannot be
// reached again.
struct StripRows final : RowWriter {
  static constexpr int ROWS = 64;
  // The header supplies size, mode and palette, and only its data is replaced, by room for one
  // window. The full height is kept separately because flush overwrites the strip's own.
  StripRows(const Image& header, const RowSink& sink) : sink(sink), strip(header), height(header.height) {
    strip.data.assign(strip.row_bytes() * ROWS, 0);
  }
  // Moves the window until it contains y, sending the rows passed over as zeros. From the start,
  // row(130) flushes twice, first becomes 128, and the caller gets row 2 of the strip. The pointer
  // is good only until a later call moves the window.
  std::uint8_t* row(int y) override {
    while (y >= first + ROWS) flush();
    return strip.row(y - first);
  }
  void flush() {
    // The last window may be shorter: a picture of 150 rows goes out as 64, 64 and 22.
    strip.height = std::min(ROWS, height - first);
    // The same buffer serves every window and is cleared right after this call, so a sink has to
    // use or copy the rows before it returns.
    sink.rows(strip);
    std::fill(strip.data.begin(), strip.data.end(), 0);
    first += ROWS;
  }
  // row() flushes only when asked for a row beyond the window, so the last window reaches the sink
  // through this call alone.
  void finish() {
    while (first < height) flush();
  }
  const RowSink& sink;
  Image strip;
  int height = 0;
  int first = 0;  // the picture row of the strip's first row
};

// The whole picture, or with a sink its rows (then nothing is returned, and `streamed` tells
// whether the sink got them: not for pictures to be turned upright or read by libtiff's own
// conversions).
std::optional<Image> read_tiff(const std::uint8_t* data, std::size_t size, const RowSink* sink,
                               bool& streamed) {
  // Cleared first, so that every early return and every exception reports that the sink did not
  // get the picture.
  streamed = false;
  silence_libtiff();
  // Declared before the closer, so it is destroyed after it and is still valid while TIFFClose
  // runs.
  TiffSource src{data, size};
  // In the mode string, r opens for reading and m turns memory mapping off, so libtiff fetches its
  // data through tiff_read and tiff_seek.
  TIFF* tif = TIFFClientOpen("image", "rm", &src, tiff_read, tiff_write, tiff_seek, tiff_close,
                             tiff_size, tiff_map, tiff_unmap);
  if (!tif) throw_undecodable("broken TIFF file");
  TiffCloser closer{tif};
  std::uint32_t w = 0, h = 0;
  std::uint16_t bits = 1, spp = 1, photometric = PHOTOMETRIC_MINISBLACK, planar = PLANARCONFIG_CONTIG;
  std::uint16_t orientation = 1, compression = COMPRESSION_NONE, sample_format = SAMPLEFORMAT_UINT;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &orientation);
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &sample_format);
  // Without the tag the sample count decides: three or more samples are taken as RGB, fewer as
  // grey with 0 as black.
  if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric))
    photometric = spp >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
  // The upper bound keeps both sizes within int, to which they are cast next.
  if (w == 0 || h == 0 || w > 0x7fffffff || h > 0x7fffffff) throw_undecodable("TIFF has no pixels");
  int width = static_cast<int>(w), height = static_cast<int>(h);
  if (orientation < 1 || orientation > 8) orientation = 1;
  std::uint16_t extra_count = 0;
  std::uint16_t* extra_types = nullptr;
  TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &extra_count, &extra_types);
  // Only the first extra sample can be alpha; later ones are stepped over as part of the pixel.
  bool alpha = extra_count > 0 && extra_types &&
               (extra_types[0] == EXTRASAMPLE_UNASSALPHA || extra_types[0] == EXTRASAMPLE_ASSOCALPHA);
  bool associated = alpha && extra_types[0] == EXTRASAMPLE_ASSOCALPHA;
  // The JPEG codec is told to deliver RGB, so from here on the picture is handled as plain RGB.
  // This must come before strip or tile sizes are asked for, since it changes how much data
  // libtiff reports per strip.
  if (photometric == PHOTOMETRIC_YCBCR && compression == COMPRESSION_JPEG) {
    TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    photometric = PHOTOMETRIC_RGB;
  }
  PixelMode mode;
  int colour = 0;  // colour samples per pixel the direct path reads
  // Separate planes are interleaved here: libtiff's RGBA reader premultiplies their alpha.
  const bool separate = planar == PLANARCONFIG_SEPARATE && !TIFFIsTiled(tif) && (bits == 8 || bits == 16);
  // Direct means put_row can unpack the samples itself. Separate planes qualify only at 8 or 16
  // bits because they are interleaved in whole bytes.
  bool direct = (planar == PLANARCONFIG_CONTIG || separate) && sample_format == SAMPLEFORMAT_UINT &&
                (bits == 1 || bits == 2 || bits == 4 || bits == 8 || bits == 16);
  switch (photometric) {
    case PHOTOMETRIC_MINISBLACK:
    case PHOTOMETRIC_MINISWHITE:
      colour = 1;
      // Grey of 16 bits keeps its full depth only without alpha; with alpha both channels are
      // reduced to 8 bits. The spp test makes sure the alpha sample is really there.
      mode = alpha && spp >= 2 ? PixelMode::LA : (bits == 16 ? PixelMode::I16 : PixelMode::L);
      break;
    case PHOTOMETRIC_RGB:
      colour = 3;
      mode = alpha && spp >= 4 ? PixelMode::RGBA : PixelMode::RGB;
      // Fewer than three samples would make put_row read into the next pixel.
      direct = direct && bits >= 8 && spp >= 3;
      break;
    case PHOTOMETRIC_PALETTE:
      colour = 1;
      mode = PixelMode::P;
      // An index is stored in one byte, so 256 entries is the limit.
      direct = direct && bits <= 8;
      break;
    case PHOTOMETRIC_SEPARATED: {
      std::uint16_t inkset = INKSET_CMYK;
      TIFFGetFieldDefaulted(tif, TIFFTAG_INKSET, &inkset);
      colour = 4;
      mode = PixelMode::CMYK;
      direct = direct && inkset == INKSET_CMYK && spp >= 4 && bits >= 8;
      break;
    }
    default:
      direct = false;
      mode = PixelMode::RGBA;
      break;
  }
  // Must come before the test of direct, which is false at 32 bits and would send these files to
  // the RGBA conversion.
  if (photometric == PHOTOMETRIC_MINISBLACK && spp == 1 && bits == 32 && !TIFFIsTiled(tif) &&
      (sample_format == SAMPLEFORMAT_IEEEFP || sample_format == SAMPLEFORMAT_INT ||
       sample_format == SAMPLEFORMAT_UINT))
    return sink ? std::nullopt : std::optional(decode_grey32(tif, width, height, orientation, sample_format));
  // With a sink, an empty result here means that begin was never called.
  if (!direct) return sink ? std::nullopt : std::optional(decode_via_rgba(tif, width, height, orientation));
  if (sink && orientation != 1) return std::nullopt;
  // A tiled file whose tiles cannot be read here goes through libtiff's conversion.
  std::uint32_t tw = 0, th = 0;
  tmsize_t tile_size = 0;
  if (TIFFIsTiled(tif)) {
    TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw);
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &th);
    tile_size = TIFFTileSize(tif);
    // Tile dimensions of zero would stall the loops below, which advance by tw and th.
    if (tw == 0 || th == 0 || tile_size <= 0 || static_cast<std::uint64_t>(tile_size) > (std::uint64_t{1} << 31))
      return sink ? std::nullopt : std::optional(decode_via_rgba(tif, width, height, orientation));
  }

  MemoryReservation reservation;
  Image image;
  // A streamed picture needs only its header here; the pixel memory is the strip that StripRows
  // allocates.
  if (sink) {
    image.width = width;
    image.height = height;
    image.mode = mode;
  } else {
    image = allocate_decoded(width, height, mode, reservation);
  }
  image.orientation = orientation;
  if (mode == PixelMode::P) {
    std::uint16_t *r = nullptr, *g = nullptr, *b = nullptr;
    image.palette = grey_ramp_palette();
    // Colour map entries are 16 bits wide and keep their high byte, so 65535 becomes 255. A 4-bit
    // file replaces the first 16 entries; with no map the grey ramp stays.
    if (TIFFGetField(tif, TIFFTAG_COLORMAP, &r, &g, &b) && r && g && b) {
      int entries = 1 << bits;
      for (int i = 0; i < entries; ++i) {
        image.palette[i * 4] = static_cast<std::uint8_t>(r[i] >> 8);
        image.palette[i * 4 + 1] = static_cast<std::uint8_t>(g[i] >> 8);
        image.palette[i * 4 + 2] = static_cast<std::uint8_t>(b[i] >> 8);
        image.palette[i * 4 + 3] = 255;
      }
    }
  }

  std::unique_ptr<RowWriter> rows;
  StripRows* to_sink = nullptr;
  if (sink) {
    // The sink sees the header, palette included, before any row, and may decline.
    if (!sink->begin(image)) return std::nullopt;
    auto writer = std::make_unique<StripRows>(image, *sink);
    // finish is not part of RowWriter, so a typed pointer is kept beside the owning one.
    to_sink = writer.get();
    rows = std::move(writer);
  } else {
    rows = std::make_unique<WholeRows>(image);
  }
  // With a sink every row reaches it (those never written as zeros) on any way out from here.
  auto done = [&]() -> std::optional<Image> {
    if (!to_sink) return std::move(image);
    // If the sink throws here, streamed stays false.
    to_sink->finish();
    streamed = true;
    return std::nullopt;
  };

  const std::size_t row_samples = static_cast<std::size_t>(width) * spp;
  // Rows are padded to whole bytes: 10 samples of 1 bit take (10 + 7) / 8 = 2 bytes.
  const std::size_t row_bytes = (row_samples * bits + 7) / 8;
  // I16 is one channel of two bytes, hence the division.
  const int out_channels = bytes_per_pixel(mode) / (mode == PixelMode::I16 ? 2 : 1);
  // Turns one interleaved file row into one output row. The tiled, planar and strip paths all end
  // here, and all call it with increasing y, as StripRows requires.
  auto put_row = [&](int y, const std::uint8_t* row) {
    std::uint8_t* out = rows->row(y);
    for (int x = 0; x < width; ++x) {
      std::size_t base = static_cast<std::size_t>(x) * spp;
      if (mode == PixelMode::I16) {
        unsigned v = sample_at(row, base, bits);
        if (photometric == PHOTOMETRIC_MINISWHITE) v = 65535 - v;
        auto v16 = static_cast<std::uint16_t>(v);
        std::memcpy(out + x * 2, &v16, 2);
        continue;
      }
      for (int c = 0; c < out_channels; ++c) {
        // For RGBA, c = 3 reads sample 3; for LA, c = 1 reads sample 1.
        int sample = c < colour ? c : colour;  // the first extra sample is the alpha
        unsigned v = sample_at(row, base + sample, bits);
        // 16-bit samples keep their high byte. Narrower ones are stretched to the full range, so
        // 10 of 15 at 4 bits becomes 10 * 255 / 15 = 170. Palette indices must stay as they are.
        if (bits == 16) v >>= 8;
        else if (bits < 8 && mode != PixelMode::P) v = v * 255 / ((1u << bits) - 1);
        // Done after scaling, when white is 255 at every depth. The c test leaves alpha alone.
        if (photometric == PHOTOMETRIC_MINISWHITE && c == 0) v = 255 - v;
        out[x * out_channels + c] = static_cast<std::uint8_t>(v);
      }
      // Divides the alpha back out of premultiplied colour: 64 under alpha 128 becomes 64 * 255 /
      // 128 = 127. Zero alpha would divide by zero and gives 0; colour larger than its alpha is
      // capped at 255.
      if (associated) {
        std::uint8_t* px = out + x * out_channels;
        unsigned a = px[out_channels - 1];
        for (int c = 0; c < out_channels - 1; ++c)
          px[c] = static_cast<std::uint8_t>(a == 0 ? 0 : std::min(255u, px[c] * 255u / a));
      }
    }
  };

  if (TIFFIsTiled(tif)) {
    const std::size_t tile_row_bytes = (static_cast<std::size_t>(tw) * spp * bits + 7) / 8;
    std::vector<std::uint8_t> tile(static_cast<std::size_t>(tile_size));
    std::vector<std::uint8_t> row(row_bytes + 8);
    // Row bands of tiles, each assembled into full rows before unpacking.
    std::vector<std::uint8_t> band;
    MemoryReservation band_reservation = reserve_decode_memory(row_bytes * th, width, height);
    band.assign(row_bytes * th, 0);
    for (std::uint32_t ty = 0; ty < h; ty += th) {
      // The band is reused, so without this a tile that fails to read would show the pixels of the
      // band above.
      std::fill(band.begin(), band.end(), 0);
      for (std::uint32_t tx = 0; tx < w; tx += tw) {
        if (TIFFReadTile(tif, tile.data(), tx, ty, 0, 0) < 0) continue;
        // Tiles are placed by whole bytes, which is exact when the tile width is a multiple of 16,
        // as TIFF requires. At 1 bit per pixel, a tile at column 16 starts at byte 2.
        std::size_t x_byte = (static_cast<std::size_t>(tx) * spp * bits) / 8;
        // Tiles on the right edge carry padding. For 8-bit RGB of width 100 with tiles 64 wide,
        // the second starts at byte 192 of 300, so 108 of its 192 bytes are copied.
        std::size_t copy = std::min(tile_row_bytes, row_bytes - x_byte);
        for (std::uint32_t r = 0; r < th && ty + r < h; ++r)
          if ((r + 1) * tile_row_bytes <= tile.size())
            std::memcpy(band.data() + r * row_bytes + x_byte, tile.data() + r * tile_row_bytes, copy);
      }
      // The bottom band stops at the picture's height: with height 100 and tiles 64 high, the
      // second band gives 36 rows.
      for (std::uint32_t r = 0; r < th && ty + r < h; ++r) put_row(static_cast<int>(ty + r), band.data() + r * row_bytes);
    }
    return done();
  }

  std::uint32_t rows_per_strip = h;
  TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rows_per_strip);
  if (rows_per_strip == 0 || rows_per_strip > h) rows_per_strip = h;
  tmsize_t strip_size = TIFFStripSize(tif);
  if (strip_size <= 0) return done();
  if (planar == PLANARCONFIG_SEPARATE) {
    // One strip per plane for each band of rows, interleaved into the chunky row layout.
    const std::size_t bytes_per_sample = bits / 8;
    const std::size_t plane_row = static_cast<std::size_t>(width) * bytes_per_sample;
    // Strips are numbered plane after plane. With 12 strips and 3 planes each plane has 4, so
    // strip 1 of plane 2 has index 2 * 4 + 1 = 9.
    const tstrip_t per_plane = TIFFNumberOfStrips(tif) / spp;
    MemoryReservation planes_reservation = reserve_decode_memory(
        static_cast<std::size_t>(strip_size) * spp + row_bytes, width, height);
    std::vector<std::vector<std::uint8_t>> planes(spp, std::vector<std::uint8_t>(static_cast<std::size_t>(strip_size)));
    // Bytes read for each plane in the current band; signed, because libtiff reports failure as
    // -1.
    std::vector<tmsize_t> got(spp, 0);
    std::vector<std::uint8_t> row(row_bytes + 8, 0);
    for (tstrip_t s = 0; s < per_plane; ++s) {
      std::uint32_t first = s * rows_per_strip;
      if (first >= h) break;
      for (std::uint16_t p = 0; p < spp; ++p) {
        const tstrip_t index = p * per_plane + s;
        const std::uint64_t offset = TIFFGetStrileOffset(tif, index);
        const std::uint64_t bytes = TIFFGetStrileByteCount(tif, index);
        // A strip with no place in the data counts as zero bytes read. A byte count of 0 rules it
        // out only when compressed; uncompressed strips are still tried.
        got[p] = offset == 0 || offset >= size || (bytes == 0 && compression != COMPRESSION_NONE)
                     ? 0
                     : TIFFReadEncodedStrip(tif, index, planes[p].data(), strip_size);
      }
      for (std::uint32_t r = 0; r < rows_per_strip && first + r < h; ++r) {
        // The row buffer is shared by all rows, so a plane that is missing here must not keep
        // samples of the previous row.
        std::fill(row.begin(), row.end(), 0);
        for (std::uint16_t p = 0; p < spp; ++p) {
          if (got[p] <= 0 || static_cast<std::size_t>(r + 1) * plane_row > static_cast<std::size_t>(got[p]))
            continue;  // a damaged or missing strip leaves its samples empty
          const std::uint8_t* in = planes[p].data() + r * plane_row;
          // Spreads one plane over the interleaved row: for 8-bit RGB, plane 1 at x = 2 goes to
          // byte 2 * 3 + 1 = 7.
          for (int x = 0; x < width; ++x)
            std::memcpy(row.data() + (static_cast<std::size_t>(x) * spp + p) * bytes_per_sample,
                        in + static_cast<std::size_t>(x) * bytes_per_sample, bytes_per_sample);
        }
        put_row(static_cast<int>(first + r), row.data());
      }
    }
    return done();
  }
  MemoryReservation strip_reservation =
      reserve_decode_memory(static_cast<std::size_t>(strip_size), width, height);
  std::vector<std::uint8_t> strip(static_cast<std::size_t>(strip_size) + 8);
  const tstrip_t strips = TIFFNumberOfStrips(tif);
  for (tstrip_t s = 0; s < strips; ++s) {
    std::uint32_t first = s * rows_per_strip;
    if (first >= h) break;
    // Strips the file does not hold are skipped without asking the codec for them.
    const std::uint64_t offset = TIFFGetStrileOffset(tif, s);
    const std::uint64_t bytes = TIFFGetStrileByteCount(tif, s);
    // Skipping is harmless to row order: the writer fills the gap with zeros at the next row or in
    // finish.
    if (offset == 0 || offset >= size || (bytes == 0 && compression != COMPRESSION_NONE)) continue;
    tmsize_t got = TIFFReadEncodedStrip(tif, s, strip.data(), strip_size);
    if (got <= 0) continue;  // a damaged or missing strip leaves its rows empty
    for (std::uint32_t r = 0; r < rows_per_strip && first + r < h; ++r) {
      // A truncated strip still gives its complete rows; a partial row is dropped.
      if (static_cast<std::size_t>(r + 1) * row_bytes > static_cast<std::size_t>(got)) break;
      put_row(static_cast<int>(first + r), strip.data() + r * row_bytes);
    }
  }
  return done();
}

}  // namespace

Image decode_tiff(const std::uint8_t* data, std::size_t size) {
  bool streamed = false;
  // Without a sink every return of read_tiff carries an image and failures throw, so the optional
  // can be dereferenced unchecked.
  return std::move(*read_tiff(data, size, nullptr, streamed));
}

// Returns true only when the sink received every row. An undecodable file gives the same false as
// one that cannot be streamed; other errors pass on to the caller.
bool stream_tiff(const std::uint8_t* data, std::size_t size, const RowSink& sink) {
  bool streamed = false;
  try {
    read_tiff(data, size, &sink, streamed);
  } catch (const core::Error& e) {
    if (e.kind() == core::ErrorKind::undecodable) return false;
    throw;
  }
  return streamed;
}

}  // namespace zuno::imaging
