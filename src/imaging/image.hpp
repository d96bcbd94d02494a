// The pixel buffer every decoder produces and every fingerprint, tile and thumbnail consumes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zuno::imaging {

// Pixel layouts, named after the conventional image modes.
enum class PixelMode {
  L,     // 8-bit grey
  LA,    // 8-bit grey + alpha
  RGB,   // 8-bit
  RGBA,  // 8-bit, straight (not premultiplied) alpha
  CMYK,  // 8-bit, 0 = no ink
  P,     // 8-bit palette index; `palette` holds RGBA entries (GIF, PNG, BMP, TIFF)
  I16,   // 16-bit grey, native-endian uint16 per pixel (16-bit grey PNG and TIFF). Reduced to 8
         // bits by clamping (v > 255 gives 255), never by scaling, as the reference library does.
};

int bytes_per_pixel(PixelMode mode);

struct Image {
  int width = 0;
  int height = 0;
  PixelMode mode = PixelMode::RGB;
  std::vector<std::uint8_t> data;     // rows top to bottom, no padding
  // P only: 4 bytes (R, G, B, A) per entry; decoders always give 256 entries, those the file does
  // not define being grey (i, i, i, 255) as in the reference library. Grey and RGB pictures with a
  // tRNS colour key are decoded opaque (no palette, no alpha).
  std::vector<std::uint8_t> palette;
  bool palette_has_transparency = false;  // P only: some entry is not opaque
  int orientation = 1;  // EXIF orientation still to apply (1 = upright)

  std::size_t row_bytes() const { return static_cast<std::size_t>(width) * bytes_per_pixel(mode); }
  std::uint8_t* row(int y) { return data.data() + static_cast<std::size_t>(y) * row_bytes(); }
  const std::uint8_t* row(int y) const {
    return data.data() + static_cast<std::size_t>(y) * row_bytes();
  }
  bool empty() const { return width <= 0 || height <= 0; }
};

// An image of the given size and mode with zeroed pixels. Throws core::Error(resource) when the
// buffer cannot be allocated.
Image make_image(int width, int height, PixelMode mode);

}  // namespace zuno::imaging
