// HEIC/HEIF through libheif, when the build found it: the primary image, 8-bit RGB or RGBA.
#include "imaging/decoders.hpp"

#ifdef ZUNO_HAVE_HEIF
#include <libheif/heif.h>

#include <algorithm>
#include <cstring>

#include "imaging/memory_budget.hpp"
#endif

namespace zuno::imaging {

#ifdef ZUNO_HAVE_HEIF

// Decodes the primary image of a HEIF container by letting libheif produce interleaved 8-bit
// pixels and copying them row by row into an Image. The build chooses between two versions of the
// same pair of functions: one backed by libheif, and one that reports no decoder and refuses every
// file. In the working version, memory is reserved before the decode starts, and each failure
// reported by libheif becomes an undecodable error.
bool heif_decoder_available() { return true; }

Image decode_heif(const std::uint8_t* data, std::size_t size) {
  heif_context* ctx = heif_context_alloc();
  if (!ctx) throw_undecodable("cannot start the HEIF decoder");
  // Releases image, handle and context in that order on every exit, including throws; the pointers
  // start null because a failure may come before they are filled.
  struct Cleanup {
    heif_context* ctx;
    heif_image_handle* handle = nullptr;
    heif_image* img = nullptr;
    ~Cleanup() {
      if (img) heif_image_release(img);
      if (handle) heif_image_handle_release(handle);
      heif_context_free(ctx);
    }
  } cleanup{ctx};
  // The context refers to the caller's bytes directly, so `data` must stay valid until the context
  // is freed.
  heif_error err = heif_context_read_from_memory_without_copy(ctx, data, size, nullptr);
  if (err.code != heif_error_Ok) throw_undecodable(std::string("broken HEIF file: ") + err.message);
  err = heif_context_get_primary_image_handle(ctx, &cleanup.handle);
  if (err.code != heif_error_Ok) throw_undecodable(std::string("broken HEIF file: ") + err.message);
  const bool alpha = heif_image_handle_has_alpha_channel(cleanup.handle) != 0;
  const int width = heif_image_handle_get_width(cleanup.handle);
  const int height = heif_image_handle_get_height(cleanup.handle);
  MemoryReservation reservation;
  Image image = allocate_decoded(width, height, alpha ? PixelMode::RGBA : PixelMode::RGB, reservation);
  // libheif holds its own copy of the pixels while decoding.
  MemoryReservation working = reserve_decode_memory(image.data.size() * 2, width, height);
  err = heif_decode_image(cleanup.handle, &cleanup.img, heif_colorspace_RGB,
                          alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, nullptr);
  if (err.code != heif_error_Ok) throw_undecodable(std::string("broken HEIF file: ") + err.message);
  int stride = 0;
  const std::uint8_t* plane = heif_image_get_plane_readonly(cleanup.img, heif_channel_interleaved, &stride);
  if (!plane) throw_undecodable("broken HEIF file");
  // The decoded size may differ from the one the handle announced, so only the overlap is copied
  // and neither buffer is overrun.
  const int w = std::min(width, heif_image_get_width(cleanup.img, heif_channel_interleaved));
  const int h = std::min(height, heif_image_get_height(cleanup.img, heif_channel_interleaved));
  const std::size_t copy = static_cast<std::size_t>(w) * (alpha ? 4 : 3);
  // libheif's rows may be padded, hence the source steps by its stride while only the pixel bytes
  // are copied.
  for (int y = 0; y < h; ++y) std::memcpy(image.row(y), plane + static_cast<std::size_t>(y) * stride, copy);
  // libheif applies the container's rotation itself.
  image.orientation = 1;
  return image;
}

#else

bool heif_decoder_available() { return false; }

// Gives the same message as content that no decoder recognises.
Image decode_heif(const std::uint8_t*, std::size_t) { throw_undecodable("cannot identify image file"); }

#endif

}  // namespace zuno::imaging
