// The pixel buffer.
#include "imaging/image.hpp"

#include <new>
#include <string>

#include "core/error.hpp"

namespace zuno::imaging {

// Maps each pixel mode to its bytes per pixel and builds zeroed buffers from that figure.
// Image::row_bytes multiplies it by the width, so a wrong size here would shift each row after the
// first.
int bytes_per_pixel(PixelMode mode) {
  switch (mode) {
    case PixelMode::L: return 1;
    case PixelMode::LA: return 2;
    case PixelMode::RGB: return 3;
    case PixelMode::RGBA: return 4;
    case PixelMode::CMYK: return 4;
    case PixelMode::P: return 1;
    case PixelMode::I16: return 2;
  }
  return 1;
}

Image make_image(int width, int height, PixelMode mode) {
  Image img;
  img.width = width;
  img.height = height;
  img.mode = mode;
  try {
    // A negative height counts as zero rows, which makes the product 0.
    img.data.assign(img.row_bytes() * static_cast<std::size_t>(height < 0 ? 0 : height), 0);
  } catch (const std::bad_alloc&) {
    throw core::Error(core::ErrorKind::resource, "图片太大，内存不足：" + std::to_string(width) + "×" +
                                                     std::to_string(height));
  }
  return img;
}

}  // namespace zuno::imaging
