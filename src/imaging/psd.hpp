// Photoshop documents (PSD and PSB): signature, header size, the embedded JPEG thumbnail and our
// own reader of the merged composite stored at the end of the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>

#include "imaging/image.hpp"

namespace zuno::imaging {

// True when the first four bytes are "8BPS"; any read error gives false.
bool has_photoshop_signature(const std::filesystem::path& path);

// (width, height) from the header; nothing for a wrong signature, a zero value or a read error.
std::optional<std::pair<int, int>> read_photoshop_dimensions(const std::filesystem::path& path);

// The JPEG thumbnail of image resource 1036 or 1033 (the first of them found), fully decoded; only
// for ".psd"/".psb" files or files with the signature. Reads the header and the resource headers
// only, never beyond the resources section. Nothing on any failure.
std::optional<Image> embedded_design_image(const std::filesystem::path& path);

// The merged composite from the image-data section: raw or PackBits data, 1/8/16/32-bit channels,
// RGB, CMYK, Lab and indexed as RGB; greyscale, bitmap, duotone and multichannel as L; extra
// (alpha) channels dropped. Every length in the file is checked against the bytes present and no
// buffer is allocated beyond what those bytes can fill. Nothing when the document cannot be read;
// a composite cut short keeps the rows its data cover. Thread-safe; raises only
// core::Error(resource) when the decode memory budget is exhausted.
std::optional<Image> read_psd_composite(const std::uint8_t* data, std::size_t size);
// The same read from a file, skipping the layer section without loading it.
std::optional<Image> read_psd_composite_file(const std::filesystem::path& path);

// The composite as a picture of at most `max_width` pixels wide: our reader, else the general
// decoder (a file that only claims to be Photoshop by name); converted to RGB unless it is RGB or
// L (alpha dropped); reduced with Lanczos when wider than `max_width`. Nothing when both fail.
std::optional<Image> render_psd_composite(const std::filesystem::path& path, int max_width = 1600);

// Any mode as 8-bit RGB, dropping alpha instead of compositing it (grey expands to R = G = B,
// CMYK by ink, I16 clamped to 255). The orientation is kept.
Image convert_to_rgb_dropping_alpha(const Image& image);

}  // namespace zuno::imaging
