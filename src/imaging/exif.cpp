// EXIF orientation through libexif.
#include "imaging/exif.hpp"

#include <libexif/exif-data.h>

#include <cstring>
#include <vector>

namespace zuno::imaging {

// Reads the orientation tag of an EXIF block by letting libexif parse it and then decoding the
// entry's raw bytes here. One function parses and reports the stored number unchecked; the other
// narrows it to 1..8, so a missing tag or a stored 0 or 9 becomes 1. No state is kept between
// calls.
int exif_orientation(const std::uint8_t* data, std::size_t size) {
  std::optional<long> value = exif_orientation_tag(data, size);
  return value && *value >= 1 && *value <= 8 ? static_cast<int>(*value) : 1;
}

std::optional<long> exif_orientation_tag(const std::uint8_t* data, std::size_t size) {
  // Eight bytes are enough for the 6-byte and 4-byte comparisons below to stay inside the block.
  if (!data || size < 8) return std::nullopt;
  static const std::uint8_t header[6] = {'E', 'x', 'i', 'f', 0, 0};
  std::vector<std::uint8_t> prefixed;
  if (std::memcmp(data, header, 6) != 0) {
    // libexif wants the APP1 form; bare TIFF data get the header in front.
    if (!(std::memcmp(data, "II*\0", 4) == 0 || std::memcmp(data, "MM\0*", 4) == 0))
      return std::nullopt;
    prefixed.reserve(size + 6);
    prefixed.insert(prefixed.end(), header, header + 6);
    prefixed.insert(prefixed.end(), data, data + size);
    // The vector is declared outside this branch because data points into it until the load below.
    data = prefixed.data();
    size = prefixed.size();
  }
  // The load call takes an unsigned int, so a larger size would be cut short by the cast.
  if (size > 0xFFFFFFFFu) return std::nullopt;
  ExifData* exif = exif_data_new();
  if (!exif) return std::nullopt;
  // Only what the file holds counts: no tags filled in from the standard's defaults.
  exif_data_unset_option(exif, EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
  exif_data_unset_option(exif, EXIF_DATA_OPTION_IGNORE_UNKNOWN_TAGS);
  exif_data_load_data(exif, data, static_cast<unsigned int>(size));
  std::optional<long> orientation;
  ExifEntry* entry = exif->ifd[EXIF_IFD_0]
                         ? exif_content_get_entry(exif->ifd[EXIF_IFD_0], EXIF_TAG_ORIENTATION)
                         : nullptr;
  if (entry && entry->data) {
    // The reference library takes the value whatever integer type the writer chose.
    const ExifByteOrder order = exif_data_get_byte_order(exif);
    // The bytes are in the block's own byte order. An entry shorter than its declared type leaves
    // the result empty.
    switch (entry->format) {
      case EXIF_FORMAT_SHORT:
        if (entry->size >= 2) orientation = exif_get_short(entry->data, order);
        break;
      case EXIF_FORMAT_SSHORT:
        if (entry->size >= 2) orientation = exif_get_sshort(entry->data, order);
        break;
      case EXIF_FORMAT_LONG:
        if (entry->size >= 4) orientation = static_cast<long>(exif_get_long(entry->data, order));
        break;
      case EXIF_FORMAT_SLONG:
        if (entry->size >= 4) orientation = exif_get_slong(entry->data, order);
        break;
      case EXIF_FORMAT_BYTE:
      case EXIF_FORMAT_SBYTE:
        if (entry->size >= 1) orientation = entry->data[0];
        break;
      default: break;
    }
  }
  // The entry belongs to the parsed data, so its value has to be copied out before this release.
  exif_data_unref(exif);
  return orientation;
}

}  // namespace zuno::imaging
