// The AI render child on MuPDF and the parent side that runs it with a time limit, so that a
// damaged file that crashes or hangs the renderer can only take the child down.
#include "imaging/ai_render.hpp"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "imaging/decode.hpp"
#include "settings/env.hpp"

#ifdef ZUNO_HAVE_MUPDF
#include <mupdf/fitz.h>
#endif

namespace zuno::imaging {

namespace {

// Parent and child meet only through a command line, a temporary PNG and an exit status.
// render_ai_image creates the PNG, starts the command from ai_worker_command under the time limit
// and decodes the file only after exit status 0. run_ai_render_worker is the child's half: it
// loads the input into memory, scales the first page to the wanted width and writes the PNG. The
// overrides below are shared between threads and are read and set under override_mutex.
std::mutex override_mutex;
std::string worker_override;
double timeout_override = -1;

std::string worker_executable() {
  {
    // The string is copied while the lock is held, so a setter on another thread cannot change it
    // under the caller.
    std::lock_guard lock(override_mutex);
    if (!worker_override.empty()) return worker_override;
  }
  return core::current_executable_path();
}

double render_timeout() {
  {
    std::lock_guard lock(override_mutex);
    if (timeout_override >= 0) return timeout_override;
  }
  return settings::env().ai_render_timeout_sec;
}

// Removes the temporary file however the render ends.
struct TempFile {
  std::string path;
  ~TempFile() {
    // With an error_code a failed removal is ignored rather than thrown out of a destructor.
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove(path, ec);
  }
};

#ifdef ZUNO_HAVE_MUPDF
void say_nothing(void*, const char*) {}
#endif

}  // namespace

bool ai_renderer_available() {
#ifdef ZUNO_HAVE_MUPDF
  return true;
#else
  return false;
#endif
}

void set_ai_worker_executable_for_tests(const std::string& path) {
  std::lock_guard lock(override_mutex);
  worker_override = path;
}

void set_ai_render_timeout_for_tests(double seconds) {
  std::lock_guard lock(override_mutex);
  timeout_override = seconds;
}

std::vector<std::string> ai_worker_command(const std::string& input, const std::string& output,
                                           int max_width) {
  return {worker_executable(), std::string(AI_WORKER_FLAG), input, output, std::to_string(max_width)};
}

std::optional<Image> render_ai_image(const std::filesystem::path& path, int max_width) {
  if (!ai_renderer_available() || core::path_suffix_lower(path.string()) != ".ai") return std::nullopt;
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  auto made = core::create_temp_file(dir, "zuno-ai-", ".png");
  if (!made) return std::nullopt;
  // Owns the file from here on, so each later return removes it.
  TempFile temp{made->string()};
  try {
    core::ProcessResult result =
        core::run_process(ai_worker_command(path.string(), temp.path, max_width), render_timeout());
    if (!result.started || result.timed_out || result.exit_code != 0) return std::nullopt;
    auto bytes = core::read_file(temp.path);
    // An exit status of 0 with an empty file still counts as a failed render.
    if (!bytes || bytes->empty()) return std::nullopt;
    return decode_image(*bytes);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

int run_ai_render_worker(const std::string& input, const std::string& output, int max_width) {
#ifdef ZUNO_HAVE_MUPDF
  auto bytes = core::read_file(input);
  if (!bytes) return 1;
  const float target_width = static_cast<float>(max_width < 1 ? 800 : max_width);
  fz_context* ctx = fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT);
  if (!ctx) return 1;
  fz_set_error_callback(ctx, say_nothing, nullptr);
  fz_set_warning_callback(ctx, say_nothing, nullptr);
  int status = 1;
  fz_stream* stream = nullptr;
  fz_document* doc = nullptr;
  fz_page* page = nullptr;
  fz_pixmap* pix = nullptr;
  // fz_try is built on setjmp, so locals changed inside it need fz_var to keep their values in
  // fz_always and fz_catch.
  fz_var(stream);
  fz_var(doc);
  fz_var(page);
  fz_var(pix);
  fz_var(status);
  fz_try(ctx) {
    fz_register_document_handlers(ctx);
    // The stream reads straight from `bytes`, which must therefore outlive it.
    stream = fz_open_memory(ctx, reinterpret_cast<const unsigned char*>(bytes->data()), bytes->size());
    doc = fz_open_document_with_stream(ctx, "application/pdf", stream);
    if (fz_count_pages(ctx, doc) <= 0) {
      status = 2;
    } else {
      page = fz_load_page(ctx, doc, 0);
      fz_rect bounds = fz_bound_page(ctx, page);
      float page_width = bounds.x1 - bounds.x0;
      // A page 400 units wide with a target of 800 gets scale 2; the height follows and has no
      // limit of its own. Widths of 1 or less count as 1, which avoids a division by zero.
      float scale = target_width / (page_width > 1 ? page_width : 1);
      pix = fz_new_pixmap_from_page(ctx, page, fz_scale(scale, scale), fz_device_rgb(ctx), 0);
      fz_save_pixmap_as_png(ctx, pix, output.c_str());
      status = 0;
    }
  }
  fz_always(ctx) {
    // The drop calls accept null, so whatever was created before an error is released.
    fz_drop_pixmap(ctx, pix);
    fz_drop_page(ctx, page);
    fz_drop_document(ctx, doc);
    fz_drop_stream(ctx, stream);
  }
  fz_catch(ctx) { status = 1; }
  fz_drop_context(ctx);
  return status;
#else
  (void)input;
  (void)output;
  (void)max_width;
  return 3;
#endif
}

}  // namespace zuno::imaging
