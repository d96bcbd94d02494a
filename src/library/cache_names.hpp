// Machine-independent cache names: the identity of a library file, its digest and the names and
// paths of its thumbnail and preview in the cache root that serves it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "library/cache_locations.hpp"
#include "library/share_mappings.hpp"

namespace zuno::library {

// "//host/share/rest" for UNC paths, mapped drives and paths under a share mapping of the
// service; otherwise the path itself.
std::string cache_identity_path(std::string_view path);
// The same with explicit share mappings instead of the service's.
std::string cache_identity_path(std::string_view path, const std::vector<ShareMapping>& mappings);

// SHA-1 (40 lower-case hex digits) of identity + ":" + size + ":" + whole seconds of the time.
std::string cache_digest(std::string_view path, std::int64_t size, std::int64_t mtime_ns);

std::string thumbnail_name(std::string_view path, std::int64_t size, std::int64_t mtime_ns);
std::string preview_name(std::string_view path, std::int64_t size, std::int64_t mtime_ns);
// {cache root for the file}/thumbs/{digest}.jpg
std::filesystem::path thumbnail_path(std::string_view path, std::int64_t size,
                                     std::int64_t mtime_ns);
// {cache root for the file}/previews/{digest}.png
std::filesystem::path preview_path(std::string_view path, std::int64_t size, std::int64_t mtime_ns);

// Whole seconds of a nanosecond file time, rounded down.
std::int64_t whole_seconds(std::int64_t mtime_ns);

// A cache file counts only when it exists and is not empty.
bool cache_file_valid(const std::filesystem::path& path);

}  // namespace zuno::library
