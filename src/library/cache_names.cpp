// Cache identities, digests and names.
#include "library/cache_names.hpp"

#include <system_error>

#include "core/crypto.hpp"
#include "library/location_state.hpp"

namespace zuno::library {

namespace {

// Reduces a library path to a host-and-share spelling, hashes it with the file's size and its time
// in whole seconds, and builds the cache file names from the digest. Windows paths go through
// their UNC form, either as written or as the answer to what a drive letter is mapped to; other
// paths go through the best share mapping. A path that neither route can translate stands for
// itself. The digest uses the translated path, while the cache directory is chosen from the path
// as the caller gave it.
bool is_drive_text(std::string_view text) {
  return text.size() >= 2 &&
         ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z')) &&
         text[1] == ':';
}

// \\host\share\rest → //host/share/rest; fewer than two parts keeps the original text.
std::string unc_identity(std::string_view original, const std::string& unc) {
  const auto begin = unc.find_first_not_of('\\');
  if (begin == std::string::npos) return std::string(original);
  const std::string body = unc.substr(begin);
  const auto first = body.find('\\');
  if (first == std::string::npos) return std::string(original);
  // The part after the share is optional: \\nas\media\a\b.jpg becomes //nas/media/a/b.jpg, while
  // \\nas\media becomes //nas/media/ with a closing slash.
  const auto second = body.find('\\', first + 1);
  const std::string host = body.substr(0, first);
  const std::string share =
      body.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
  const std::string rest = second == std::string::npos ? std::string() : body.substr(second + 1);
  return "//" + host + "/" + share + "/" + replace_all(rest, '\\', '/');
}

}  // namespace

std::string cache_identity_path(std::string_view path, const std::vector<ShareMapping>& mappings) {
  if (is_windows_path(path)) {
    const std::string text = replace_all(path, '/', '\\');
    if (text.rfind("\\\\", 0) == 0) return unc_identity(path, text);
    if (is_drive_text(text)) {
      if (auto unc = resolve_mapped_drive_to_unc(text)) return unc_identity(path, *unc);
    }
    // A drive letter without a UNC answer keeps the caller's own spelling, slashes included,
    // because path is returned and not the converted text.
    return std::string(path);
  }
  if (auto mapping = best_mapping_for_path(path, mappings)) {
    return "//" + mapping->host + "/" + mapping->share + "/" + relative_to_mount(path, *mapping);
  }
  return std::string(path);
}

std::string cache_identity_path(std::string_view path) {
  // Windows paths return before the mapping lookup, so an empty list is enough and the service's
  // mappings need not be fetched.
  if (is_windows_path(path)) return cache_identity_path(path, {});
  return cache_identity_path(path, service_share_mappings());
}

std::int64_t whole_seconds(std::int64_t mtime_ns) {
  constexpr std::int64_t NS = 1'000'000'000;
  std::int64_t seconds = mtime_ns / NS;
  // Integer division rounds towards zero, so a negative time with a remainder needs one step down:
  // -1'500'000'000 gives -1 and then -2, while -2'000'000'000 stays at -2.
  if (mtime_ns % NS != 0 && mtime_ns < 0) --seconds;
  return seconds;
}

std::string cache_digest(std::string_view path, std::int64_t size, std::int64_t mtime_ns) {
  const std::string text = cache_identity_path(path) + ":" + std::to_string(size) + ":" +
                           std::to_string(whole_seconds(mtime_ns));
  return core::sha1_hex(text);
}

std::string thumbnail_name(std::string_view path, std::int64_t size, std::int64_t mtime_ns) {
  return cache_digest(path, size, mtime_ns) + ".jpg";
}

std::string preview_name(std::string_view path, std::int64_t size, std::int64_t mtime_ns) {
  return cache_digest(path, size, mtime_ns) + ".png";
}

std::filesystem::path thumbnail_path(std::string_view path, std::int64_t size,
                                     std::int64_t mtime_ns) {
  return thumb_dir_for_path(path) / thumbnail_name(path, size, mtime_ns);
}

std::filesystem::path preview_path(std::string_view path, std::int64_t size,
                                   std::int64_t mtime_ns) {
  return preview_dir_for_path(path) / preview_name(path, size, mtime_ns);
}

bool cache_file_valid(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  // This overload reports a missing file through ec instead of throwing. The error is tested first
  // because the size returned with it is the largest possible value, which would pass as
  // non-empty.
  return !ec && size > 0;
}

}  // namespace zuno::library
