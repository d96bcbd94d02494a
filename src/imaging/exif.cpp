// EXIF orientation through libexif.
#include "imaging/exif.hpp"

#include <libexif/exif-data.h>

#include <cstring>
#include <vector>

namespace zuno::imaging {

int exif_orientation(const std::uint8_t* data, std::size_t size) {
  if (!data || size < 8) return 1;
  static const std::uint8_t header[6] = {'E', 'x', 'i', 'f', 0, 0};
  std::vector<std::uint8_t> prefixed;
  if (std::memcmp(data, header, 6) != 0) {
    // libexif wants the APP1 form; bare TIFF data get the header in front.
    if (!(std::memcmp(data, "II*\0", 4) == 0 || std::memcmp(data, "MM\0*", 4) == 0)) return 1;
    prefixed.reserve(size + 6);
    prefixed.insert(prefixed.end(), header, header + 6);
    prefixed.insert(prefixed.end(), data, data + size);
    data = prefixed.data();
    size = prefixed.size();
  }
  if (size > 0xFFFFFFFFu) return 1;
  ExifData* exif = exif_data_new();
  if (!exif) return 1;
  // Only what the file holds counts: no tags filled in from the standard's defaults.
  exif_data_unset_option(exif, EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
  exif_data_unset_option(exif, EXIF_DATA_OPTION_IGNORE_UNKNOWN_TAGS);
  exif_data_load_data(exif, data, static_cast<unsigned int>(size));
  int orientation = 1;
  ExifEntry* entry = exif->ifd[EXIF_IFD_0]
                         ? exif_content_get_entry(exif->ifd[EXIF_IFD_0], EXIF_TAG_ORIENTATION)
                         : nullptr;
  if (entry && entry->data && entry->size >= 2 && entry->format == EXIF_FORMAT_SHORT) {
    int value = exif_get_short(entry->data, exif_data_get_byte_order(exif));
    if (value >= 1 && value <= 8) orientation = value;
  }
  exif_data_unref(exif);
  return orientation;
}

}  // namespace zuno::imaging
