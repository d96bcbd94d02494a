// The EXIF orientation tag, read with libexif from the blocks each container stores.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace zuno::imaging {

// Orientation (1..8) from an EXIF block: either a JPEG APP1 payload ("Exif\0\0" + TIFF data) or
// bare TIFF data ("II*\0" / "MM\0*") as PNG eXIf and some WebP files hold it. Anything
// unreadable, absent or out of range gives 1.
int exif_orientation(const std::uint8_t* data, std::size_t size);

// The orientation tag's value as stored (any integer type), or nothing when the block has no
// such tag; a stored 1 and a missing tag differ where another source may supply the value.
std::optional<long> exif_orientation_tag(const std::uint8_t* data, std::size_t size);

}  // namespace zuno::imaging
