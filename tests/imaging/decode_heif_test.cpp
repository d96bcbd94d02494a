// HEIC through libheif, when the build has it: a picture encoded here decodes to RGB.
#include <gtest/gtest.h>

#include "core/error.hpp"
#include "imaging/decode.hpp"

#ifdef ZUNO_HAVE_HEIF
#include <libheif/heif.h>

#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace zuno::imaging {
namespace {

// Encodes a 64 x 32 picture of one colour as HEVC with libheif, collects the container in a string
// and checks that the decoder recognises and decodes it. append_bytes is the writer callback:
// libheif hands it the userdata given to heif_context_write, here the std::string, and appending
// joins output that arrives in several calls. The string owns its copy of the bytes, so the
// libheif objects are released before decoding starts.
heif_error append_bytes(heif_context*, const void* data, size_t size, void* userdata) {
  static_cast<std::string*>(userdata)->append(static_cast<const char*>(data), size);
  return heif_error{heif_error_Ok, heif_suberror_Unspecified, "ok"};
}

TEST(DecodeHeif, PrimaryImageAsRgb) {
  if (!heif_have_encoder_for_format(heif_compression_HEVC)) GTEST_SKIP() << "no HEVC encoder";
#if defined(__SANITIZE_ADDRESS__)
  __lsan_disable();  // the HEVC encoder keeps a process-wide allocation of its own
#endif
  heif_context* ctx = heif_context_alloc();
  heif_encoder* encoder = nullptr;
  ASSERT_EQ(heif_context_get_encoder_for_format(ctx, heif_compression_HEVC, &encoder).code, heif_error_Ok);
  heif_encoder_set_lossy_quality(encoder, 95);
  heif_image* img = nullptr;
  heif_image_create(64, 32, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &img);
  heif_image_add_plane(img, heif_channel_interleaved, 64, 32, 8);
  int stride = 0;
  std::uint8_t* plane = heif_image_get_plane(img, heif_channel_interleaved, &stride);
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 64; ++x) {
      // Rows are addressed through stride, since libheif may pad them beyond the 64 * 3 = 192
      // bytes of pixels.
      plane[y * stride + x * 3] = 200;
      plane[y * stride + x * 3 + 1] = 60;
      plane[y * stride + x * 3 + 2] = 30;
    }
  ASSERT_EQ(heif_context_encode_image(ctx, img, encoder, nullptr, nullptr).code, heif_error_Ok);
  std::string bytes;
  heif_writer writer{1, append_bytes};
  ASSERT_EQ(heif_context_write(ctx, &writer, &bytes).code, heif_error_Ok);
  heif_encoder_release(encoder);
  heif_image_release(img);
  heif_context_free(ctx);
#if defined(__SANITIZE_ADDRESS__)
  __lsan_enable();
#endif

  ASSERT_EQ(detect_image_format(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
            ImageFormat::heif);
  Image out = decode_image(bytes);
  EXPECT_EQ(out.mode, PixelMode::RGB);
  EXPECT_EQ(std::make_pair(out.width, out.height), std::make_pair(64, 32));
  // Byte 30 of a row is the red of pixel 10 (30 / 3) and byte 31 its green; lossy coding shifts
  // values a little, hence the tolerance of 12.
  EXPECT_NEAR(out.row(16)[30], 200, 12);
  EXPECT_NEAR(out.row(16)[31], 60, 12);
  // A file cut to 40 bytes has to raise core::Error, not yield a partial picture.
  EXPECT_THROW(decode_image(bytes.substr(0, 40)), core::Error);
}

}  // namespace
}  // namespace zuno::imaging
#endif
