// GET /api/login-qr. The picture is written with libpng directly (the accounts sit below the
// imaging code that has the product's general encoder).
#include "accounts/login_qr.hpp"

#include <png.h>

#include <csetjmp>

#include <memory>
#include <vector>

#include "accounts/accounts_api.hpp"
#include "core/error.hpp"
#include "core/net.hpp"

#if defined(ZUNO_HAVE_QRENCODE)
#include <qrencode.h>
#endif

namespace zuno::accounts {
namespace {

void append_png_bytes(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), length);
}

void png_no_flush(png_structp) {}

// libpng reports errors by longjmp; only libpng frames lie between here and the failure, and
// nothing after the setjmp changes a local of this function.
bool write_png_image(png_structp png, png_infop info, const png_byte* pixels, int side) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_IHDR(png, info, static_cast<png_uint_32>(side), static_cast<png_uint_32>(side), 8,
               PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < side; ++y)
    png_write_row(png, const_cast<png_bytep>(pixels + static_cast<std::size_t>(y) * side * 3));
  png_write_end(png, nullptr);
  return true;
}

// Modules as an RGB PNG, black on white: `dark[y * modules + x]` is true for a black module.
std::string encode_rgb_png(const std::vector<bool>& dark, int modules, int scale, int quiet) {
  const int side = (modules + 2 * quiet) * scale;
  std::vector<png_byte> pixels(static_cast<std::size_t>(side) * side * 3, 255);
  for (int y = 0; y < side; ++y) {
    const int my = y / scale - quiet;
    if (my < 0 || my >= modules) continue;
    for (int x = 0; x < side; ++x) {
      const int mx = x / scale - quiet;
      if (mx < 0 || mx >= modules || !dark[static_cast<std::size_t>(my) * modules + mx]) continue;
      png_byte* p = &pixels[(static_cast<std::size_t>(y) * side + x) * 3];
      p[0] = p[1] = p[2] = 0;
    }
  }
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  bool ok = false;
  if (png && info) {
    png_set_write_fn(png, &out, append_png_bytes, png_no_flush);
    ok = write_png_image(png, info, pixels.data(), side);
  }
  png_destroy_write_struct(&png, &info);
  if (!ok) throw core::Error(core::ErrorKind::internal, "二维码图片生成失败");
  return out;
}

}  // namespace

std::string public_login_url_for(std::string_view host_header, int listening_port,
                                 const std::string& lan_ip) {
  std::string host;
  std::string port;
  std::string_view h = host_header;
  if (!h.empty() && h.front() == '[') {
    std::size_t close = h.find(']');
    host = std::string(h.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    if (close != std::string_view::npos && close + 1 < h.size() && h[close + 1] == ':')
      port = std::string(h.substr(close + 2));
  } else {
    std::size_t colon = h.find(':');
    host = std::string(h.substr(0, colon));
    if (colon != std::string_view::npos) port = std::string(h.substr(colon + 1));
  }
  // The Host header is the client's text: only a plain name or address and a decimal port go into
  // the address, anything else is replaced by what the server knows.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
    port = std::to_string(listening_port);
  if (host.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-_:%") !=
      std::string::npos)
    host.clear();
  if (host.empty() || host == "localhost" || host == "::1" || host == "0.0.0.0" ||
      host == "127.0.0.1")
    host = lan_ip.empty() ? "127.0.0.1" : lan_ip;
  // An IPv6 address is written in brackets, or its colons would read as the port.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return "http://" + host + ":" + port + "/?from=wechat-qr";
}

std::string public_login_url(const core::HttpRequest& request) {
  return public_login_url_for(request.header("Host").value_or(""), request.server_port,
                              core::get_lan_ip());
}

std::string qr_png(const std::string& text) {
#if defined(ZUNO_HAVE_QRENCODE)
  std::unique_ptr<QRcode, void (*)(QRcode*)> code(
      QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1), QRcode_free);
  if (!code) throw core::Error(core::ErrorKind::internal, "二维码生成失败");
  const int modules = code->width;
  std::vector<bool> dark(static_cast<std::size_t>(modules) * modules);
  for (std::size_t i = 0; i < dark.size(); ++i) dark[i] = (code->data[i] & 1) != 0;
  return encode_rgb_png(dark, modules, QR_PIXELS_PER_MODULE, QR_QUIET_ZONE_MODULES);
#else
  (void)text;
  throw core::Error(core::ErrorKind::unavailable, "未安装二维码库（qrencode），无法生成登录二维码");
#endif
}

HttpResponse handle_login_qr(const HttpRequest& request) {
  try {
    return core::bytes_response(qr_png(public_login_url(request)), "image/png", 200, "no-store");
  } catch (const core::Error& e) {
    if (e.kind() != core::ErrorKind::unavailable) throw;
    return core::error_response(500, e.what());
  }
}

}  // namespace zuno::accounts
