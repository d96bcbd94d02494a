// PNG through libpng's progressive reader, so that a file cut short yields exactly the rows its
// data hold: palette with tRNS, grey with alpha, 16-bit, interlaced; the default image of APNG.
#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "core/error.hpp"
#include "imaging/decoders.hpp"
#include "imaging/exif.hpp"
#include "imaging/memory_budget.hpp"

namespace zuno::imaging {

namespace {

struct PngRun {
  char message[200] = {0};
  int width = 0, height = 0;
  int color_type = 0, bit_depth = 0, interlace = 0;
  PixelMode mode = PixelMode::RGB;
  std::vector<std::uint8_t> palette;
  bool has_transparency = false;
  Image image;
  MemoryReservation reservation;
  bool allocated = false;
  bool budget_failed = false;
  std::string budget_message;
};

void error_jump(png_structp png, png_const_charp message) {
  auto* run = static_cast<PngRun*>(png_get_error_ptr(png));
  std::snprintf(run->message, sizeof run->message, "%s", message ? message : "error");
  png_longjmp(png, 1);
}

void warning_ignore(png_structp, png_const_charp) {}

// The eXIf chunk, wherever it lies (the progressive reader does not keep it).
int png_orientation(const std::uint8_t* d, std::size_t n) {
  std::size_t pos = 8;
  while (pos + 12 <= n) {
    const std::uint32_t length = (static_cast<std::uint32_t>(d[pos]) << 24) | (d[pos + 1] << 16) |
                                 (d[pos + 2] << 8) | d[pos + 3];
    if (length > n - pos - 12) break;
    if (std::memcmp(d + pos + 4, "eXIf", 4) == 0) return exif_orientation(d + pos + 8, length);
    if (std::memcmp(d + pos + 4, "IEND", 4) == 0) break;
    pos += 12 + static_cast<std::size_t>(length);
  }
  return 1;
}

void on_info(png_structp png, png_infop info) {
  auto& run = *static_cast<PngRun*>(png_get_progressive_ptr(png));
  png_uint_32 w = 0, h = 0;
  png_get_IHDR(png, info, &w, &h, &run.bit_depth, &run.color_type, &run.interlace, nullptr, nullptr);
  if (w == 0 || h == 0 || w > 0x7fffffff || h > 0x7fffffff) png_error(png, "bad image size");
  run.width = static_cast<int>(w);
  run.height = static_cast<int>(h);
  switch (run.color_type) {
    case PNG_COLOR_TYPE_PALETTE: {
      run.mode = PixelMode::P;
      if (run.bit_depth < 8) png_set_packing(png);
      png_colorp plte = nullptr;
      int count = 0;
      png_get_PLTE(png, info, &plte, &count);
      png_bytep trns = nullptr;
      int trns_count = 0;
      if (png_get_valid(png, info, PNG_INFO_tRNS)) png_get_tRNS(png, info, &trns, &trns_count, nullptr);
      run.palette = grey_ramp_palette();
      for (int i = 0; i < count && i < 256; ++i) {
        run.palette[i * 4] = plte[i].red;
        run.palette[i * 4 + 1] = plte[i].green;
        run.palette[i * 4 + 2] = plte[i].blue;
      }
      for (int i = 0; i < trns_count && i < 256; ++i) {
        run.palette[i * 4 + 3] = trns[i];
        if (trns[i] != 255) run.has_transparency = true;
      }
      break;
    }
    case PNG_COLOR_TYPE_GRAY:
      // Grey and RGB with a tRNS colour stay opaque, as the reference decoder holds them.
      if (run.bit_depth < 8) png_set_expand_gray_1_2_4_to_8(png);
      if (run.bit_depth == 16) {
        run.mode = PixelMode::I16;
        if (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) png_set_swap(png);
      } else {
        run.mode = PixelMode::L;
      }
      break;
    case PNG_COLOR_TYPE_GRAY_ALPHA: run.mode = PixelMode::LA; break;
    case PNG_COLOR_TYPE_RGB: run.mode = PixelMode::RGB; break;
    case PNG_COLOR_TYPE_RGB_ALPHA: run.mode = PixelMode::RGBA; break;
    default: png_error(png, "unknown colour type");
  }
  if (run.bit_depth == 16 && run.mode != PixelMode::I16) png_set_strip_16(png);
  if (run.interlace != PNG_INTERLACE_NONE) png_set_interlace_handling(png);
  png_read_update_info(png, info);
  // No C++ exception may cross libpng's frames: failures become flags and a longjmp.
  try {
    run.image = allocate_decoded(run.width, run.height, run.mode, run.reservation);
    run.allocated = true;
  } catch (const core::Error& e) {
    run.budget_failed = e.kind() == core::ErrorKind::resource;
    run.budget_message = e.what();
  } catch (const std::bad_alloc&) {
    run.budget_failed = true;
  }
  if (!run.allocated) png_error(png, "cannot allocate the image");
  if (png_get_rowbytes(png, info) != run.image.row_bytes()) png_error(png, "unexpected row size");
}

void on_row(png_structp png, png_bytep row, png_uint_32 y, int) {
  auto& run = *static_cast<PngRun*>(png_get_progressive_ptr(png));
  if (!row || !run.allocated || y >= static_cast<png_uint_32>(run.height)) return;
  if (run.interlace != PNG_INTERLACE_NONE)
    png_progressive_combine_row(png, run.image.row(static_cast<int>(y)), row);
  else
    std::memcpy(run.image.row(static_cast<int>(y)), row, run.image.row_bytes());
}

void on_end(png_structp, png_infop) {}

bool feed(png_structp png, png_infop info, const std::uint8_t* data, std::size_t size) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
  png_set_crc_action(png, PNG_CRC_DEFAULT, PNG_CRC_WARN_DISCARD);
  png_process_data(png, info, const_cast<png_bytep>(data), size);
  return true;
}

}  // namespace

Image decode_png(const std::uint8_t* data, std::size_t size) {
  PngRun run;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &run, error_jump, warning_ignore);
  if (!png) throw_undecodable("cannot start the PNG decoder");
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    throw_undecodable("cannot start the PNG decoder");
  }
  png_set_progressive_read_fn(png, &run, on_info, on_row, on_end);
  feed(png, info, data, size);  // a failure part-way keeps the rows decoded so far
  png_destroy_read_struct(&png, &info, nullptr);
  if (run.budget_failed)
    throw core::Error(core::ErrorKind::resource,
                      run.budget_message.empty() ? "图片太大，内存不足" : run.budget_message);
  if (!run.allocated) throw_undecodable(std::string("broken PNG file: ") + run.message);
  if (run.mode == PixelMode::P) {
    run.image.palette = std::move(run.palette);
    run.image.palette_has_transparency = run.has_transparency;
  }
  run.image.orientation = png_orientation(data, size);
  return std::move(run.image);
}

}  // namespace zuno::imaging
