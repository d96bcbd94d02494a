// The per-format decoders behind decode_image; each takes the whole file in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "imaging/image.hpp"

namespace zuno::imaging {

// Where the rows of a streamed picture go. `begin` gets the picture's size, mode, palette and
// orientation with no pixels (height is the picture's) and may decline by returning false;
// `rows` then gets consecutive strips of rows top to bottom (height = rows in the strip).
struct RowSink {
  std::function<bool(const Image& header)> begin;
  std::function<void(const Image& strip)> rows;
};

Image decode_bmp(const std::uint8_t* data, std::size_t size);
// The rows of an uncompressed BMP file top to bottom a strip at a time (rows the file does not
// hold as zeros, as decode_bmp gives them). False when the file is declined, run-length coded or
// broken before any pixel.
bool stream_bmp(const std::uint8_t* data, std::size_t size, const RowSink& sink);
Image decode_gif(const std::uint8_t* data, std::size_t size);
Image decode_jpeg(const std::uint8_t* data, std::size_t size);
// The rows of a JPEG file a strip at a time (as decode_jpeg gives them: CMYK un-inverted), never
// holding the whole picture. False when the file is declined or damaged so that decoding stops
// before the last row (decode_jpeg gives such a file's missing rows as zeros); some strips may
// have been delivered by then.
bool stream_jpeg(const std::uint8_t* data, std::size_t size, const RowSink& sink);
Image decode_png(const std::uint8_t* data, std::size_t size);
// Always libpng's progressive reader (decode_png falls back to it for irregular files).
Image decode_png_libpng(const std::uint8_t* data, std::size_t size);
// The rows of a whole, regular, non-interlaced PNG, a strip at a time, never holding the whole
// picture. False when the file has to be decoded whole instead (declined, interlaced, damaged
// or otherwise irregular); some strips may have been delivered by then.
bool stream_png(const std::uint8_t* data, std::size_t size, const RowSink& sink);
Image decode_tiff(const std::uint8_t* data, std::size_t size);
// The rows of a TIFF file read by the direct path (strips or tiles, chunky or planar, as
// decode_tiff gives them, rows never written as zeros) a strip at a time, never holding the whole
// picture. False when the file is declined, broken before any pixel, to be turned upright, or
// read by libtiff's own conversions.
bool stream_tiff(const std::uint8_t* data, std::size_t size, const RowSink& sink);
Image decode_webp(const std::uint8_t* data, std::size_t size);
bool heif_decoder_available();
Image decode_heif(const std::uint8_t* data, std::size_t size);

// 256 opaque grey entries (i, i, i, 255): what a palette holds past the entries a file defines,
// as in the reference library.
std::vector<std::uint8_t> grey_ramp_palette();

// core::Error(undecodable, message).
[[noreturn]] void throw_undecodable(const std::string& message);

// Allocates the pixel buffer after reserving it in the decode memory budget; the reservation is
// returned so that the caller holds it for the length of the decode.
class MemoryReservation;
Image allocate_decoded(int width, int height, PixelMode mode, MemoryReservation& reservation);

}  // namespace zuno::imaging
