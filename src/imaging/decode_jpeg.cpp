// JPEG through libjpeg-turbo with its default (ISLOW, fancy upsampling) settings, so that the
// pixels equal those of the reference decoder bit for bit.
#include <cstddef>
#include <cstdio>

#include <jpeglib.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <string>

#include "core/error.hpp"
#include "imaging/decoders.hpp"
#include "imaging/jpeg_markers.hpp"
#include "imaging/memory_budget.hpp"

namespace zuno::imaging {

namespace {

struct JpegErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void error_exit_jump(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

void output_nothing(j_common_ptr) {}

// Warnings (premature end of data, corrupt segments) are not fatal: the decoder goes on with
// what it has, as a truncated file should.
void emit_nothing(j_common_ptr, int) {}

struct JpegRun {
  Image image;
  MemoryReservation reservation;
  MemoryReservation coefficients;
  int orientation = 1;
  bool header_read = false;
  bool started = false;
  bool allocate_failed = false;
  int width = 0, height = 0, components = 0;
  bool progressive = false;
};

// Only plain data cross the setjmp boundary; `run` outlives it.
bool read_header(jpeg_decompress_struct& cinfo, JpegErrorManager& err, const std::uint8_t* data,
                 std::size_t size, JpegRun& run) {
  if (setjmp(err.jump)) return false;
  jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
  jpeg_save_markers(&cinfo, JPEG_APP0 + 1, 0xFFFF);
  jpeg_read_header(&cinfo, TRUE);
  switch (cinfo.num_components) {
    case 1: cinfo.out_color_space = JCS_GRAYSCALE; break;
    case 3: cinfo.out_color_space = JCS_RGB; break;
    case 4: cinfo.out_color_space = JCS_CMYK; break;
    default: cinfo.out_color_space = cinfo.jpeg_color_space; break;
  }
  run.width = static_cast<int>(cinfo.image_width);
  run.height = static_cast<int>(cinfo.image_height);
  run.components = cinfo.num_components;
  run.progressive = cinfo.progressive_mode != 0;
  run.orientation = saved_exif_orientation(cinfo);
  run.header_read = true;
  return true;
}

// Where decoded rows go: straight into the whole picture, or into a strip handed on when full.
// `rows_at(y, max)` gives the place of picture row y and how many rows (at most `max`) may follow
// it contiguously; `advance(n)` tells that n rows arrived there.
struct RowTarget {
  virtual ~RowTarget() = default;
  virtual std::uint8_t* rows_at(std::size_t y, int& max) = 0;
  virtual void advance(int n) = 0;
};

struct WholePicture final : RowTarget {
  explicit WholePicture(Image& image) : image(image) {}
  std::uint8_t* rows_at(std::size_t y, int& max) override {
    max = std::min(max, 16);
    return image.data.data() + y * image.row_bytes();
  }
  void advance(int) override {}
  Image& image;
};

// `in_flight` is the number of rows asked for by the read now running, kept in memory that a
// long jump leaves as it was.
bool read_pixels(jpeg_decompress_struct& cinfo, JpegErrorManager& err, JpegRun& run,
                 RowTarget& target, volatile int& in_flight) {
  if (setjmp(err.jump)) return false;
  jpeg_start_decompress(&cinfo);
  run.started = true;
  const std::size_t stride = static_cast<std::size_t>(run.width) * run.components;
  JSAMPROW rows[64];
  while (cinfo.output_scanline < cinfo.output_height) {
    int want = static_cast<int>(std::min<JDIMENSION>(64, cinfo.output_height - cinfo.output_scanline));
    std::uint8_t* at = target.rows_at(cinfo.output_scanline, want);
    for (int r = 0; r < want; ++r) rows[r] = at + static_cast<std::size_t>(r) * stride;
    in_flight = want;
    const JDIMENSION got = jpeg_read_scanlines(&cinfo, rows, static_cast<JDIMENSION>(want));
    in_flight = 0;
    if (got == 0) break;
    target.advance(static_cast<int>(got));
  }
  jpeg_finish_decompress(&cinfo);
  return true;
}

struct Decoder {
  jpeg_decompress_struct cinfo{};
  JpegErrorManager err{};
  JpegRun run;
  PixelMode mode = PixelMode::RGB;
  Decoder() {
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = error_exit_jump;
    err.pub.output_message = output_nothing;
    err.pub.emit_message = emit_nothing;
    jpeg_create_decompress(&cinfo);
  }
  ~Decoder() { jpeg_destroy_decompress(&cinfo); }
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  void header(const std::uint8_t* data, std::size_t size) {
    if (!read_header(cinfo, err, data, size, run))
      throw_undecodable(std::string("broken JPEG file: ") + err.message);
    if (run.components != 1 && run.components != 3 && run.components != 4)
      throw_undecodable("unsupported JPEG with " + std::to_string(run.components) + " components");
    mode = run.components == 1 ? PixelMode::L : run.components == 4 ? PixelMode::CMYK : PixelMode::RGB;
    // A progressive file keeps every coefficient until the last scan.
    const std::size_t extra =
        run.progressive ? decode_bytes_for(run.width, run.height, run.components * 2) : 0;
    if (extra) run.coefficients = reserve_decode_memory(extra, run.width, run.height);
  }
};

// Stored inverted, by Adobe's convention, which the reference decoder assumes for every
// four-component file.
void uninvert(std::uint8_t* data, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>(255 - data[i]);
}

// Strips of up to 64 rows for a sink.
struct StripTarget final : RowTarget {
  StripTarget(const Image& header, const RowSink& sink) : sink(sink), strip(header) {
    strip.data.resize(strip.row_bytes() * 64);
    strip.height = 0;
  }
  std::uint8_t* rows_at(std::size_t, int& max) override {
    max = std::min(max, 64 - strip.height);
    return strip.data.data() + strip.row_bytes() * static_cast<std::size_t>(strip.height);
  }
  void advance(int n) override {
    strip.height += n;
    delivered += n;
    if (strip.height == 64) flush();
  }
  void flush() {
    if (strip.height == 0) return;
    const std::size_t bytes = strip.row_bytes() * static_cast<std::size_t>(strip.height);
    if (strip.mode == PixelMode::CMYK) uninvert(strip.data.data(), bytes);
    sink.rows(strip);
    strip.height = 0;
  }
  const RowSink& sink;
  Image strip;
  int delivered = 0;
};

}  // namespace

Image decode_jpeg(const std::uint8_t* data, std::size_t size) {
  Decoder d;
  d.header(data, size);
  JpegRun& run = d.run;
  run.image = allocate_decoded(run.width, run.height, d.mode, run.reservation);
  WholePicture target(run.image);
  volatile int in_flight = 0;
  const bool ok = read_pixels(d.cinfo, d.err, run, target, in_flight);
  if (!ok && !run.started) throw_undecodable(std::string("broken JPEG file: ") + d.err.message);
  if (d.mode == PixelMode::CMYK) uninvert(run.image.data.data(), run.image.data.size());
  run.image.orientation = run.orientation;
  return std::move(run.image);
}

bool stream_jpeg(const std::uint8_t* data, std::size_t size, const RowSink& sink) {
  Decoder d;
  try {
    d.header(data, size);
  } catch (const core::Error& e) {
    if (e.kind() == core::ErrorKind::undecodable) return false;
    throw;
  }
  JpegRun& run = d.run;
  Image header;
  header.width = run.width;
  header.height = run.height;
  header.mode = d.mode;
  header.orientation = run.orientation;
  if (run.width <= 0 || run.height <= 0 || !sink.begin(header)) return false;
  StripTarget target(header, sink);
  volatile int in_flight = 0;
  // A read that fails part-way leaves rows the library never wrote: such a file goes the whole
  // road, whose zeroed picture keeps them as zeros.
  const bool ok = read_pixels(d.cinfo, d.err, run, target, in_flight);
  if (!ok || target.delivered < run.height) return false;
  target.flush();
  return true;
}

}  // namespace zuno::imaging
