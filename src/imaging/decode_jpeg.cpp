// JPEG through libjpeg-turbo with its default (ISLOW, fancy upsampling) settings, so that the
// pixels equal those of the reference decoder bit for bit.
#include <cstddef>
#include <cstdio>

#include <jpeglib.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>

#include "core/error.hpp"
#include "imaging/decoders.hpp"
#include "imaging/exif.hpp"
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
  for (jpeg_saved_marker_ptr m = cinfo.marker_list; m; m = m->next) {
    if (m->marker == JPEG_APP0 + 1 && m->data_length >= 6 && std::memcmp(m->data, "Exif\0\0", 6) == 0) {
      run.orientation = exif_orientation(m->data, m->data_length);
      break;
    }
  }
  run.header_read = true;
  return true;
}

bool read_pixels(jpeg_decompress_struct& cinfo, JpegErrorManager& err, JpegRun& run) {
  if (setjmp(err.jump)) return false;
  jpeg_start_decompress(&cinfo);
  run.started = true;
  const std::size_t stride = run.image.row_bytes();
  std::uint8_t* base = run.image.data.data();
  JSAMPROW rows[16];
  while (cinfo.output_scanline < cinfo.output_height) {
    int want = 0;
    for (; want < 16 && cinfo.output_scanline + static_cast<JDIMENSION>(want) < cinfo.output_height; ++want)
      rows[want] = base + (cinfo.output_scanline + static_cast<std::size_t>(want)) * stride;
    if (jpeg_read_scanlines(&cinfo, rows, static_cast<JDIMENSION>(want)) == 0) break;
  }
  jpeg_finish_decompress(&cinfo);
  return true;
}

}  // namespace

Image decode_jpeg(const std::uint8_t* data, std::size_t size) {
  jpeg_decompress_struct cinfo{};
  JpegErrorManager err{};
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = error_exit_jump;
  err.pub.output_message = output_nothing;
  err.pub.emit_message = emit_nothing;
  jpeg_create_decompress(&cinfo);
  JpegRun run;
  if (!read_header(cinfo, err, data, size, run)) {
    jpeg_destroy_decompress(&cinfo);
    throw_undecodable(std::string("broken JPEG file: ") + err.message);
  }
  PixelMode mode = run.components == 1   ? PixelMode::L
                   : run.components == 4 ? PixelMode::CMYK
                                         : PixelMode::RGB;
  if (run.components != 1 && run.components != 3 && run.components != 4) {
    jpeg_destroy_decompress(&cinfo);
    throw_undecodable("unsupported JPEG with " + std::to_string(run.components) + " components");
  }
  try {
    // A progressive file keeps every coefficient until the last scan.
    std::size_t extra = run.progressive ? decode_bytes_for(run.width, run.height, run.components * 2) : 0;
    if (extra) run.coefficients = reserve_decode_memory(extra, run.width, run.height);
    run.image = allocate_decoded(run.width, run.height, mode, run.reservation);
  } catch (...) {
    jpeg_destroy_decompress(&cinfo);
    throw;
  }
  bool ok = read_pixels(cinfo, err, run);
  jpeg_destroy_decompress(&cinfo);
  if (!ok && !run.started) throw_undecodable(std::string("broken JPEG file: ") + err.message);
  if (mode == PixelMode::CMYK) {
    // Stored inverted, by Adobe's convention, which the reference decoder assumes for every
    // four-component file.
    for (auto& v : run.image.data) v = static_cast<std::uint8_t>(255 - v);
  }
  run.image.orientation = run.orientation;
  return std::move(run.image);
}

}  // namespace zuno::imaging
