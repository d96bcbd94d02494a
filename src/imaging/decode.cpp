// Format recognition and the common entry of all decoders.
#include "imaging/decode.hpp"

#include <cstring>
#include <new>
#include <string>

#include "core/error.hpp"
#include "core/fs.hpp"
#include "imaging/decoders.hpp"
#include "imaging/memory_budget.hpp"
#include "imaging/psd.hpp"

namespace zuno::imaging {

// Raised inside decode_known's try, the message given here is dropped: the handler there swallows
// errors of this kind and the final throw puts the caller's wording in its place.
void throw_undecodable(const std::string& message) {
  throw core::Error(core::ErrorKind::undecodable, message);
}

// Four bytes per entry, the last a constant 255: entry 128 starts at byte 512 and holds 128, 128,
// 128, 255.
std::vector<std::uint8_t> grey_ramp_palette() {
  std::vector<std::uint8_t> palette(256 * 4);
  for (int i = 0; i < 256; ++i) {
    palette[i * 4] = palette[i * 4 + 1] = palette[i * 4 + 2] = static_cast<std::uint8_t>(i);
    palette[i * 4 + 3] = 255;
  }
  return palette;
}

// The reservation is taken before make_image, so a refusal by exception leaves no pixels
// allocated. It goes out through the reference because it has to outlive this call.
Image allocate_decoded(int width, int height, PixelMode mode, MemoryReservation& reservation) {
  if (width <= 0 || height <= 0) throw_undecodable("image has no pixels");
  reservation = reserve_decode_memory(decode_bytes_for(width, height, bytes_per_pixel(mode)), width,
                                      height);
  return make_image(width, height, mode);
}

// Goes by leading bytes alone. Every test checks n before it reads, so empty or very short input
// ends as unknown.
ImageFormat detect_image_format(const std::uint8_t* d, std::size_t n) {
  // The length is passed separately because the TIFF signatures contain a zero byte, where a
  // string comparison would stop.
  auto starts = [&](const char* sig, std::size_t len) {
    return n >= len && std::memcmp(d, sig, len) == 0;
  };
  if (starts("\x89PNG\r\n\x1a\n", 8)) return ImageFormat::png;
  if (n >= 3 && d[0] == 0xFF && d[1] == 0xD8 && d[2] == 0xFF) return ImageFormat::jpeg;
  if (starts("GIF87a", 6) || starts("GIF89a", 6)) return ImageFormat::gif;
  // Two letters are a weak signature, so the 14 bytes of a BMP file header must be there as well.
  if (starts("BM", 2) && n >= 14) return ImageFormat::bmp;
  // Both byte orders, each as classic TIFF (`*`) and BigTIFF (`+`).
  if (starts("II*\0", 4) || starts("MM\0*", 4) || starts("II+\0", 4) || starts("MM\0+", 4))
    return ImageFormat::tiff;
  // RIFF also holds other formats such as WAV; the type after the 4-byte size, at offset 8,
  // decides.
  if (n >= 12 && starts("RIFF", 4) && std::memcmp(d + 8, "WEBP", 4) == 0) return ImageFormat::webp;
  if (starts("8BPS", 4)) return ImageFormat::psd;
  // The first four bytes are the box size, so `ftyp` sits at 4 and the major brand at 8. Only that
  // brand is compared.
  if (n >= 12 && std::memcmp(d + 4, "ftyp", 4) == 0) {
    static const char* brands[] = {"heic", "heix", "hevc", "hevx", "heim", "heis",
                                   "hevm", "hevs", "mif1", "msf1", "avif", "avis"};
    for (const char* brand : brands)
      if (std::memcmp(d + 8, brand, 4) == 0) return ImageFormat::heif;
  }
  return ImageFormat::unknown;
}

const char* image_format_name(ImageFormat format) {
  switch (format) {
    case ImageFormat::bmp: return "BMP";
    case ImageFormat::gif: return "GIF";
    case ImageFormat::jpeg: return "JPEG";
    case ImageFormat::png: return "PNG";
    case ImageFormat::tiff: return "TIFF";
    case ImageFormat::webp: return "WEBP";
    case ImageFormat::heif: return "HEIF";
    case ImageFormat::psd: return "PSD";
    case ImageFormat::unknown: break;
  }
  return "";
}

namespace {

// Every `break` in the switch and every swallowed undecodable error reach the last throw, so
// callers see one message, `unidentified`, for unknown, unsupported and broken files.
Image decode_known(const std::uint8_t* d, std::size_t n, const std::string& unidentified) {
  try {
    switch (detect_image_format(d, n)) {
      case ImageFormat::png: return decode_png(d, n);
      case ImageFormat::jpeg: return decode_jpeg(d, n);
      case ImageFormat::gif: return decode_gif(d, n);
      case ImageFormat::bmp: return decode_bmp(d, n);
      case ImageFormat::tiff: return decode_tiff(d, n);
      case ImageFormat::webp: return decode_webp(d, n);
      case ImageFormat::heif:
        if (!heif_decoder_available()) break;
        return decode_heif(d, n);
      case ImageFormat::psd: {
        // Like the reference library, only the classic format's merged image is read here.
        if (n < 6 || d[4] != 0 || d[5] != 1) break;
        auto composite = read_psd_composite(d, n);
        if (!composite) throw_undecodable("broken PSD file");
        // `*composite` is an lvalue, so it needs the explicit move to be moved into the result.
        return std::move(*composite);
      }
      case ImageFormat::unknown: break;
    }
  } catch (const std::bad_alloc&) {
    // A throw from one handler is not caught by its sibling below, so this leaves with kind
    // resource.
    throw core::Error(core::ErrorKind::resource, "图片太大，内存不足");
  } catch (const core::Error& e) {
    // Decoders raise only for data broken before any pixel (pixel data cut short or damaged
    // still give a picture); like the reference library, such a file is not identified at all.
    if (e.kind() != core::ErrorKind::undecodable) throw;
  }
  throw_undecodable(unidentified);
}

}  // namespace

Image decode_image(std::string_view bytes) {
  return decode_known(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(),
                      "cannot identify image file");
}

std::string read_image_file(const std::filesystem::path& path) {
  std::string bytes;
  read_image_file_into(path, bytes);
  return bytes;
}

// Existence is asked only after a failed read, to choose between not_found and io. The error_code
// overload keeps that check from throwing a filesystem error instead.
void read_image_file_into(const std::filesystem::path& path, std::string& bytes) {
  if (core::read_file_into(path, bytes)) return;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec))
    throw core::Error(core::ErrorKind::not_found,
                      "[Errno 2] No such file or directory: '" + path.string() + "'");
  throw core::Error(core::ErrorKind::io, "cannot read " + path.string());
}

Image decode_image(std::string_view bytes, const std::filesystem::path& path) {
  return decode_known(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(),
                      "cannot identify image file '" + path.string() + "'");
}

// The temporary string lives until the full expression ends, so the view into it stays valid
// throughout decoding.
Image decode_image_file(const std::filesystem::path& path) {
  return decode_image(read_image_file(path), path);
}

}  // namespace zuno::imaging
