// Raster decoding: the format is recognised from the content, never from the file name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "imaging/image.hpp"

namespace zuno::imaging {

enum class ImageFormat { unknown, bmp, gif, jpeg, png, tiff, webp, heif, psd };

// The format whose signature the bytes begin with.
ImageFormat detect_image_format(const std::uint8_t* data, std::size_t size);
const char* image_format_name(ImageFormat format);

// Decodes the first frame/page fully. Pixels come in the mode a reference decoder holds them in
// (see image.hpp); `orientation` carries the EXIF tag still to apply. A truncated file decodes as
// far as its data go (the rest stays zero). Raises core::Error:
//   undecodable  "cannot identify image file" (+ " '{path}'" for files) when nothing recognises
//                the content or its header is broken before the first pixel;
//   resource     "图片太大，内存不足：{w}×{h}" when the pixels do not fit the decode memory budget;
//   not_found / io  when the file cannot be read.
// HEIF/HEIC needs libheif at build time; without it such files are "cannot identify image file".
// Thread-safe.
Image decode_image(std::string_view bytes);
Image decode_image_file(const std::filesystem::path& path);
// Bytes already read from `path` (named in the messages as decode_image_file does).
Image decode_image(std::string_view bytes, const std::filesystem::path& path);
// The whole file, or core::Error(not_found "[Errno 2] No such file or directory: '{path}'" / io).
std::string read_image_file(const std::filesystem::path& path);
// The same into `bytes`, whose buffer is reused.
void read_image_file_into(const std::filesystem::path& path, std::string& bytes);

}  // namespace zuno::imaging
