// WebP through libwebp's animation decoder, as the reference decoder does for every WebP file:
// lossy, lossless, with alpha, and the first frame of an animation.
#include <webp/decode.h>
#include <webp/demux.h>

#include <cstring>

#include "imaging/decoders.hpp"
#include "imaging/exif.hpp"
#include "imaging/memory_budget.hpp"

namespace zuno::imaging {

namespace {

// Turns a WebP file held in memory into an Image, tagged with the orientation from its EXIF chunk,
// or 1 when the container cannot be parsed or has no such chunk. The header is read first, then
// the animation decoder renders the first frame as RGBA, which is copied out with or without its
// alpha. When that decoder cannot start or yields no frame, a still picture goes to the
// incremental decoder, while an animation is refused.
int webp_orientation(const WebPData& data) {
  WebPDemuxer* demux = WebPDemux(&data);
  if (!demux) return 1;
  int orientation = 1;
  WebPChunkIterator it;
  if (WebPDemuxGetChunk(demux, "EXIF", 1, &it)) {
    orientation = exif_orientation(it.chunk.bytes, it.chunk.size);
    WebPDemuxReleaseChunkIterator(&it);
  }
  WebPDemuxDelete(demux);
  return orientation;
}

// A file whose container is cut short still decodes what its first frame's data hold.
Image decode_incremental(const std::uint8_t* data, std::size_t size, bool alpha, int width, int height) {
  MemoryReservation reservation;
  Image image = allocate_decoded(width, height, alpha ? PixelMode::RGBA : PixelMode::RGB, reservation);
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) throw_undecodable("cannot start the WebP decoder");
  config.output.colorspace = alpha ? MODE_RGBA : MODE_RGB;
  // External memory makes libwebp write straight into the image's own pixels, within the stride
  // and size given here, so the image has to outlive the decoder.
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = image.data.data();
  config.output.u.RGBA.stride = static_cast<int>(image.row_bytes());
  config.output.u.RGBA.size = image.data.size();
  WebPIDecoder* idec = WebPIDecode(nullptr, 0, &config);
  if (!idec) throw_undecodable("cannot start the WebP decoder");
  // Rows decoded before the data ran out are already in the image, which is returned whatever
  // status this call gives.
  WebPIAppend(idec, data, size);
  WebPIDelete(idec);
  WebPFreeDecBuffer(&config.output);
  return image;
}

}  // namespace

Image decode_webp(const std::uint8_t* data, std::size_t size) {
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(data, size, &features) != VP8_STATUS_OK)
    throw_undecodable("broken WebP file");
  WebPData webp{data, size};
  const int orientation = webp_orientation(webp);
  // The animation decoder keeps a canvas and the previous frame of its own.
  MemoryReservation working = reserve_decode_memory(
      decode_bytes_for(features.width, features.height, 8), features.width, features.height);
  WebPAnimDecoderOptions options;
  if (!WebPAnimDecoderOptionsInit(&options)) throw_undecodable("cannot start the WebP decoder");
  options.color_mode = MODE_RGBA;
  options.use_threads = 0;
  WebPAnimDecoder* dec = WebPAnimDecoderNew(&webp, &options);
  // No decoder comes back for a container it cannot parse, such as one cut short. A still with
  // usable header dimensions gets a second chance.
  if (!dec) {
    if (features.width <= 0 || features.height <= 0 || features.has_animation)
      throw_undecodable("broken WebP file");
    Image image = decode_incremental(data, size, features.has_alpha != 0, features.width, features.height);
    image.orientation = orientation;
    return image;
  }
  WebPAnimInfo info;
  if (!WebPAnimDecoderGetInfo(dec, &info) || info.canvas_width == 0 || info.canvas_height == 0) {
    WebPAnimDecoderDelete(dec);
    throw_undecodable("broken WebP file");
  }
  const bool alpha = features.has_alpha != 0;
  const int width = static_cast<int>(info.canvas_width), height = static_cast<int>(info.canvas_height);
  MemoryReservation reservation;
  Image image;
  // The decoder is a raw pointer, so a failed allocation has to release it here before the
  // exception travels on.
  try {
    image = allocate_decoded(width, height, alpha ? PixelMode::RGBA : PixelMode::RGB, reservation);
  } catch (...) {
    WebPAnimDecoderDelete(dec);
    throw;
  }
  std::uint8_t* frame = nullptr;
  int timestamp = 0;
  if (!WebPAnimDecoderGetNext(dec, &frame, &timestamp) || !frame) {
    WebPAnimDecoderDelete(dec);
    if (features.has_animation) throw_undecodable("broken WebP file");
    Image partial = decode_incremental(data, size, alpha, width, height);
    partial.orientation = orientation;
    return partial;
  }
  const std::size_t pixels = static_cast<std::size_t>(width) * height;
  if (alpha) {
    // The frame belongs to the decoder and goes away with it, so the copy comes before the delete.
    std::memcpy(image.data.data(), frame, pixels * 4);
  } else {
    std::uint8_t* out = image.data.data();
    for (std::size_t i = 0; i < pixels; ++i) {
      // Pixel 2 goes from frame bytes 8 to 10 into output bytes 6 to 8; frame byte 11, its alpha,
      // is dropped.
      out[i * 3] = frame[i * 4];
      out[i * 3 + 1] = frame[i * 4 + 1];
      out[i * 3 + 2] = frame[i * 4 + 2];
    }
  }
  WebPAnimDecoderDelete(dec);
  image.orientation = orientation;
  return image;
}

}  // namespace zuno::imaging
