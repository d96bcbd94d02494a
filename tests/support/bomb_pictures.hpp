// Pictures whose headers claim far more pixels than they hold (decompression bombs), for the
// tests of the query pixel limit.
#pragma once

#include <cstdint>
#include <string>

namespace zuno::testing {

inline std::string png_chunk_crc(const std::string& chunk) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : chunk) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  c ^= 0xFFFFFFFFu;
  return {static_cast<char>(c >> 24), static_cast<char>(c >> 16), static_cast<char>(c >> 8), static_cast<char>(c)};
}

inline std::string big_endian32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// A PNG whose header claims width × height, with a few bytes of compressed data: what a
// decompression bomb looks like before anything is inflated.
inline std::string png_claiming(std::uint32_t width, std::uint32_t height) {
  auto chunk = [](const std::string& type, const std::string& data) {
    return big_endian32(static_cast<std::uint32_t>(data.size())) + type + data + png_chunk_crc(type + data);
  };
  const std::string ihdr = big_endian32(width) + big_endian32(height) + std::string("\x08\x00\x00\x00\x00", 5);
  // zlib: a stored empty block is enough for a header test; a real bomb would deflate zeros.
  const std::string idat("\x78\x9c\x03\x00\x00\x00\x00\x01", 8);
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", idat) + chunk("IEND", "");
}

// A baseline JPEG header claiming width × height (no scan data).
inline std::string jpeg_claiming(std::uint16_t width, std::uint16_t height) {
  std::string s("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 20);
  s += std::string("\xFF\xC0\x00\x11\x08", 5);
  s += static_cast<char>(height >> 8);
  s += static_cast<char>(height & 0xFF);
  s += static_cast<char>(width >> 8);
  s += static_cast<char>(width & 0xFF);
  s += std::string("\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01\xFF\xD9", 12);
  return s;
}

}  // namespace zuno::testing
