// PNG and JPEG encoders for thumbnails, previews and test fixtures.
#pragma once

#include <string>

#include "imaging/image.hpp"

namespace zuno::imaging {

// PNG bytes of the image. L, LA, RGB, RGBA, P (palette with its alpha as tRNS) and I16 (16-bit
// grey) are written as they are; CMYK raises core::Error(invalid_input, "cannot write mode CMYK as
// PNG"). The orientation is not written.
std::string encode_png(const Image& image, int compression_level = 6);

// JPEG bytes (baseline, 4:2:0 for colour, ISLOW DCT), quality 1..100; `optimize` computes
// optimised Huffman tables. L, RGB and CMYK (stored inverted, as Adobe writes it) are accepted;
// other modes raise core::Error(invalid_input, "cannot write mode {mode} as JPEG").
std::string encode_jpeg(const Image& image, int quality, bool optimize);

// Conventional name of a mode ("L", "RGBA", "I;16", ...), for messages and logs.
const char* mode_name(PixelMode mode);

}  // namespace zuno::imaging
