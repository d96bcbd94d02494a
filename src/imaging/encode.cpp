// PNG and JPEG encoders on libpng and libjpeg-turbo.
#include "imaging/encode.hpp"

#include <jpeglib.h>
#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/error.hpp"

namespace zuno::imaging {

// Encodes an Image as PNG or JPEG bytes in a string. Both encoders check the mode and buffer size,
// then run the library calls in a helper that returns false when the library reports an error
// through longjmp. Strings, vectors and library structs belong to the outer function, because a
// longjmp does not run destructors; it releases the library objects and then throws core::Error
// with the saved message. The mode names here also serve the message for a mode that a format
// cannot hold.
const char* mode_name(PixelMode mode) {
  switch (mode) {
    case PixelMode::L: return "L";
    case PixelMode::LA: return "LA";
    case PixelMode::RGB: return "RGB";
    case PixelMode::RGBA: return "RGBA";
    case PixelMode::CMYK: return "CMYK";
    case PixelMode::P: return "P";
    case PixelMode::I16: return "I;16";
  }
  return "?";
}

namespace {

[[noreturn]] void cannot_write(PixelMode mode, const char* format) {
  throw core::Error(core::ErrorKind::invalid_input,
                    std::string("cannot write mode ") + mode_name(mode) + " as " + format);
}

// The row pointers taken later assume a full buffer: with 300 bytes a row and 50 rows it must hold
// at least 15,000 bytes. Extra bytes are accepted.
void check_size(const Image& image) {
  if (image.empty() || image.data.size() < image.row_bytes() * static_cast<std::size_t>(image.height))
    throw core::Error(core::ErrorKind::invalid_input, "cannot write an empty image");
}

// ---- PNG ----

struct PngWriteState {
  // Collects the file as libpng delivers it in pieces.
  std::string out;
  std::string error;
};

void png_write_bytes(png_structp png, png_bytep data, png_size_t length) {
  auto* state = static_cast<PngWriteState*>(png_get_io_ptr(png));
  state->out.append(reinterpret_cast<const char*>(data), length);
}

void png_flush_nothing(png_structp) {}

// libpng does not allow its error handler to return, so the message is stored first and control
// then jumps back to the setjmp in png_write_all.
void png_error_jump(png_structp png, png_const_charp message) {
  auto* state = static_cast<PngWriteState*>(png_get_error_ptr(png));
  state->error = message ? message : "png error";
  png_longjmp(png, 1);
}

void png_warning_ignore(png_structp, png_const_charp) {}

// Everything libpng may longjmp over lives in the caller; this function owns no destructors.
bool png_write_all(png_structp png, png_infop info, const Image& image,
                   const std::vector<png_color>& plte, const std::vector<png_byte>& trns,
                   std::vector<png_bytep>& rows, int compression_level) {
  // Has to come before the calls below, since an error in one of them jumps back here and makes
  // the function return false.
  if (setjmp(png_jmpbuf(png))) return false;
  // The state registered as the error pointer doubles as the write pointer, so output and error
  // text end up in one object.
  png_set_write_fn(png, png_get_error_ptr(png), png_write_bytes, png_flush_nothing);
  png_set_compression_level(png, compression_level);
  int color_type = PNG_COLOR_TYPE_RGB;
  int depth = 8;
  switch (image.mode) {
    case PixelMode::L: color_type = PNG_COLOR_TYPE_GRAY; break;
    case PixelMode::LA: color_type = PNG_COLOR_TYPE_GRAY_ALPHA; break;
    case PixelMode::RGB: color_type = PNG_COLOR_TYPE_RGB; break;
    case PixelMode::RGBA: color_type = PNG_COLOR_TYPE_RGB_ALPHA; break;
    case PixelMode::P: color_type = PNG_COLOR_TYPE_PALETTE; break;
    case PixelMode::I16:
      color_type = PNG_COLOR_TYPE_GRAY;
      depth = 16;
      break;
    // encode_png refuses CMYK before this point; the case keeps the switch complete.
    case PixelMode::CMYK: return false;
  }
  png_set_IHDR(png, info, static_cast<png_uint_32>(image.width),
               static_cast<png_uint_32>(image.height), depth, color_type, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (image.mode == PixelMode::P) {
    png_set_PLTE(png, info, plte.data(), static_cast<int>(plte.size()));
    if (!trns.empty())
      png_set_tRNS(png, info, trns.data(), static_cast<int>(trns.size()), nullptr);
  }
  png_write_info(png, info);
  // PNG stores 16-bit samples high byte first, so on a little-endian machine the bytes 34 12 of
  // sample 0x1234 are swapped on the way out. The setting belongs after png_write_info and before
  // the rows.
  if (image.mode == PixelMode::I16 && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) png_set_swap(png);
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  return true;
}

}  // namespace

std::string encode_png(const Image& image, int compression_level) {
  if (image.mode == PixelMode::CMYK) cannot_write(image.mode, "PNG");
  check_size(image);
  std::vector<png_color> plte;
  // Alpha values for the palette, in entry order. Alphas 0, 128, 255, 255 are cut to 0, 128, and a
  // fully opaque palette leaves this empty, so no tRNS chunk is written.
  std::vector<png_byte> trns;
  if (image.mode == PixelMode::P) {
    // The palette holds four bytes an entry, so 1024 bytes give 256 entries, the most a PNG
    // palette can have.
    std::size_t entries = std::min<std::size_t>(image.palette.size() / 4, 256);
    // A PNG palette may not be empty, so an image without one gets a single black entry.
    if (entries == 0) entries = 1;
    plte.resize(entries);
    for (std::size_t i = 0; i < entries; ++i) {
      if (i * 4 + 3 < image.palette.size()) {
        plte[i] = {image.palette[i * 4], image.palette[i * 4 + 1], image.palette[i * 4 + 2]};
        trns.push_back(image.palette[i * 4 + 3]);
      }
    }
    // Trailing opaque entries need no tRNS bytes.
    while (!trns.empty() && trns.back() == 255) trns.pop_back();
  }
  std::vector<png_bytep> rows(static_cast<std::size_t>(image.height));
  // libpng takes non-const row pointers but works on its own copy of each row, so the image is not
  // changed, even by the byte swap.
  for (int y = 0; y < image.height; ++y) rows[y] = const_cast<png_bytep>(image.row(y));
  PngWriteState state;
  png_structp png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, &state, png_error_jump, png_warning_ignore);
  if (!png) throw core::Error(core::ErrorKind::resource, "cannot start the PNG encoder");
  png_infop info = png_create_info_struct(png);
  bool ok = info && png_write_all(png, info, image, plte, trns, rows, compression_level);
  // Runs on success and failure alike, before the throw, and also copes with a null info.
  png_destroy_write_struct(&png, &info);
  if (!ok) throw core::Error(core::ErrorKind::io, "cannot encode PNG: " + state.error);
  // A member of a local object is not moved on return by itself, so the move avoids copying the
  // whole file.
  return std::move(state.out);
}

// ---- JPEG ----

namespace {

struct JpegErrorManager {
  // Must stay the first member: libjpeg hands back a pointer to this part, and
  // jpeg_error_exit_jump casts it to the whole struct.
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void jpeg_error_exit_jump(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  // Returning is not allowed here, and libjpeg's default handler would end the process.
  std::longjmp(err->jump, 1);
}

// Replaces the default, which prints messages to stderr.
void jpeg_output_nothing(j_common_ptr) {}

bool jpeg_write_all(jpeg_compress_struct& cinfo, JpegErrorManager& err, const Image& image,
                    int quality, bool optimize, unsigned char** buffer, unsigned long* size,
                    std::vector<std::uint8_t>& inverted) {
  if (setjmp(err.jump)) return false;
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, buffer, size);
  cinfo.image_width = static_cast<JDIMENSION>(image.width);
  cinfo.image_height = static_cast<JDIMENSION>(image.height);
  switch (image.mode) {
    case PixelMode::L:
      cinfo.input_components = 1;
      cinfo.in_color_space = JCS_GRAYSCALE;
      break;
    case PixelMode::CMYK:
      cinfo.input_components = 4;
      cinfo.in_color_space = JCS_CMYK;
      break;
    // Only RGB gets here, as encode_jpeg has refused the other modes.
    default:
      cinfo.input_components = 3;
      cinfo.in_color_space = JCS_RGB;
      break;
  }
  // Needs the input colour space set above, and comes before the quality and coding options
  // because it would reset them.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  cinfo.optimize_coding = optimize ? TRUE : FALSE;
  cinfo.dct_method = JDCT_ISLOW;
  if (image.mode == PixelMode::CMYK) cinfo.write_Adobe_marker = TRUE;
  jpeg_start_compress(&cinfo, TRUE);
  const std::size_t stride = image.row_bytes();
  if (image.mode == PixelMode::CMYK) inverted.resize(stride);
  while (cinfo.next_scanline < cinfo.image_height) {
    const std::uint8_t* src = image.row(static_cast<int>(cinfo.next_scanline));
    JSAMPROW row;
    if (image.mode == PixelMode::CMYK) {
      // CMYK JPEGs with an Adobe marker by convention store ink values inverted: 0 is written as
      // 255 and 200 as 55. The work goes through a one-row buffer, so the source stays as it is.
      for (std::size_t i = 0; i < stride; ++i) inverted[i] = static_cast<std::uint8_t>(255 - src[i]);
      row = inverted.data();
    } else {
      row = const_cast<JSAMPROW>(src);
    }
    // Advances next_scanline, which is what ends the loop.
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  return true;
}

}  // namespace

std::string encode_jpeg(const Image& image, int quality, bool optimize) {
  if (image.mode != PixelMode::L && image.mode != PixelMode::RGB && image.mode != PixelMode::CMYK)
    cannot_write(image.mode, "JPEG");
  check_size(image);
  // Out-of-range quality is clamped, not refused: 0 becomes 1 and 150 becomes 100.
  if (quality < 1) quality = 1;
  if (quality > 100) quality = 100;
  jpeg_compress_struct cinfo{};
  JpegErrorManager err{};
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = jpeg_error_exit_jump;
  err.pub.output_message = jpeg_output_nothing;
  // A null pointer and zero size make libjpeg allocate the output itself with malloc, hence the
  // free below.
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  std::vector<std::uint8_t> inverted;
  bool ok = jpeg_write_all(cinfo, err, image, quality, optimize, &buffer, &size, inverted);
  // Releases the encoder's own memory but not the output buffer, which is still to be copied.
  jpeg_destroy_compress(&cinfo);
  std::string out;
  if (ok && buffer) out.assign(reinterpret_cast<const char*>(buffer), size);
  std::free(buffer);
  if (!ok) throw core::Error(core::ErrorKind::io, std::string("cannot encode JPEG: ") + err.message);
  return out;
}

}  // namespace zuno::imaging
