// What the JPEG decoders read from the saved markers of a header (jpeg_save_markers for APP1).
#pragma once

#include <cstdio>
#include <cstring>

#include <jpeglib.h>

#include "imaging/exif.hpp"

namespace zuno::imaging {

// The EXIF orientation of the first APP1 "Exif" marker, 1 when there is none.
inline int saved_exif_orientation(const jpeg_decompress_struct& cinfo) {
  for (jpeg_saved_marker_ptr m = cinfo.marker_list; m; m = m->next) {
    if (m->marker == JPEG_APP0 + 1 && m->data_length >= 6 && std::memcmp(m->data, "Exif\0\0", 6) == 0) {
      return exif_orientation(m->data, m->data_length);
    }
  }
  return 1;
}

}  // namespace zuno::imaging
