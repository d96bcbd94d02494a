// GIF through giflib: the first frame on the logical screen, with its palette and transparency.
#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "imaging/decoders.hpp"
#include "imaging/memory_budget.hpp"

namespace zuno::imaging {

namespace {

// Feeds giflib from memory and paints the first image of the file onto a canvas of the logical
// screen's size. decode_gif walks the records up to the first image descriptor, remembering the
// transparent index on the way, then sets up canvas and palette and copies the lines in. The read
// callback and the decoder share the read position, which only moves forward. Damage before the
// first image throws, while a failure among the lines returns what has been painted.
struct GifSource {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t pos = 0;
};

// A request beyond the end gets the bytes that are left, and the short count tells giflib that the
// input has ended.
int read_bytes(GifFileType* gif, GifByteType* out, int length) {
  auto* src = static_cast<GifSource*>(gif->UserData);
  if (length <= 0) return 0;
  std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(length), src->size - src->pos);
  std::memcpy(out, src->data + src->pos, n);
  src->pos += n;
  return static_cast<int>(n);
}

// Closes the decoder on every way out of decode_gif, thrown errors included.
struct GifCloser {
  GifFileType* gif;
  ~GifCloser() {
    int err = 0;
    if (gif) DGifCloseFile(gif, &err);
  }
};

}  // namespace

Image decode_gif(const std::uint8_t* data, std::size_t size) {
  GifSource src{data, size};
  int error = 0;
  GifFileType* gif = DGifOpen(&src, read_bytes, &error);
  if (!gif) throw_undecodable("broken GIF file");
  GifCloser closer{gif};
  int transparent = -1;
  for (;;) {
    GifRecordType type = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(gif, &type) == GIF_ERROR) throw_undecodable("broken GIF file: no image");
    if (type == TERMINATE_RECORD_TYPE) throw_undecodable("broken GIF file: no image");
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif, &code, &ext) == GIF_ERROR) throw_undecodable("broken GIF file");
      // ext[0] is the block's length; bit 0 of ext[1] says whether ext[4] is a transparent index.
      // A later control block replaces an earlier one, even to say there is none.
      if (code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4) {
        transparent = (ext[1] & 1) ? ext[4] : -1;
      }
      // The remaining sub-blocks must be read through before the next record can be.
      while (ext) {
        if (DGifGetExtensionNext(gif, &ext) == GIF_ERROR) throw_undecodable("broken GIF file");
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(gif) == GIF_ERROR) throw_undecodable("broken GIF file");
    break;
  }
  const GifImageDesc& desc = gif->Image;
  // A screen without a size is taken to reach the frame's far edge: left 10 and width 20 give 30.
  int width = gif->SWidth > 0 ? gif->SWidth : desc.Left + desc.Width;
  int height = gif->SHeight > 0 ? gif->SHeight : desc.Top + desc.Height;
  const ColorMapObject* map = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
  MemoryReservation reservation;
  Image image = allocate_decoded(width, height, map ? PixelMode::P : PixelMode::L, reservation);
  // Areas that the frame does not cover show the transparent index, or 0 when there is none.
  if (transparent >= 0) std::fill(image.data.begin(), image.data.end(), static_cast<std::uint8_t>(transparent));
  if (map) {
    int count = std::clamp(map->ColorCount, 0, 256);
    image.palette = grey_ramp_palette();
    for (int i = 0; i < count; ++i) {
      image.palette[i * 4] = map->Colors[i].Red;
      image.palette[i * 4 + 1] = map->Colors[i].Green;
      image.palette[i * 4 + 2] = map->Colors[i].Blue;
      image.palette[i * 4 + 3] = 255;
    }
    if (transparent >= 0) {
      image.palette[transparent * 4 + 3] = 0;
      image.palette_has_transparency = true;
    }
  }
  if (desc.Width <= 0 || desc.Height <= 0) return image;
  std::vector<GifPixelType> line(static_cast<std::size_t>(desc.Width));
  // Clips the line to the canvas, since a frame may reach past the logical screen.
  auto put_row = [&](int y) {
    int dy = desc.Top + y;
    if (dy < 0 || dy >= height) return;
    std::uint8_t* row = image.row(dy);
    for (int x = 0; x < desc.Width; ++x) {
      int dx = desc.Left + x;
      if (dx < 0 || dx >= width) continue;
      row[dx] = line[x];
    }
  };
  // A truncated frame keeps the pixels it has, the decoded start of its last row included.
  const auto fill = static_cast<GifPixelType>(transparent >= 0 ? transparent : 0);
  // The line is refilled first so that a failed read leaves the fill value, not the previous row's
  // pixels, after its decoded start.
  auto next_row = [&](int y) {
    std::fill(line.begin(), line.end(), fill);
    const bool ok = DGifGetLine(gif, line.data(), desc.Width) != GIF_ERROR;
    put_row(y);
    return ok;
  };
  // Interlaced lines arrive in four passes. For 10 rows the order is 0, 8, then 4, then 2, 6, then
  // 1, 3, 5, 7, 9.
  if (desc.Interlace) {
    static const int offsets[4] = {0, 4, 2, 1};
    static const int steps[4] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass)
      for (int y = offsets[pass]; y < desc.Height; y += steps[pass])
        if (!next_row(y)) return image;
  } else {
    for (int y = 0; y < desc.Height; ++y)
      if (!next_row(y)) return image;
  }
  return image;
}

}  // namespace zuno::imaging
