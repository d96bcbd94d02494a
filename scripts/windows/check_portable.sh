#!/usr/bin/env bash
# A syntax-only pass of the portable sources with the MinGW-w64 compiler: every src/*/*.cpp
# except the macOS, GTK and POSIX files. Lists the files that do not compile for Windows (today
# the WebView2 window, whose SDK is not here).
#   bash scripts/windows/check_portable.sh [PREFIX]   (PREFIX: the dependency folder of deps.sh)
set -uo pipefail
cd "$(dirname "$0")/../.."
prefix="${1:-${ZUNO_WINDOWS_PREFIX:-}}"
[[ -n "$prefix" ]] || prefix="$(bash scripts/windows/deps.sh | tail -1)"
failed=0 total=0
for f in src/*/*.cpp; do
  case "$f" in *_macos.cpp|*_gtk.cpp|*_posix.cpp|*_openssl.cpp) continue ;; esac
  total=$((total + 1))
  if ! out="$(x86_64-w64-mingw32-g++-posix -std=c++20 -fsyntax-only -Wall -Wextra -Wpedantic \
      -Isrc -isystem "$prefix/include" -isystem "$prefix/include/libpng16" \
      -DZUNO_SOURCE_DIR='""' -DZUNO_APP_UPDATE_MANIFEST_URL='""' -DZUNO_APP_CLOUD_URL='""' \
      -DZUNO_HAVE_HEIF=1 -DZUNO_HAVE_QRENCODE=1 -DCURL_STATICLIB -DUTF8PROC_STATIC \
      -DLIBHEIF_STATIC_BUILD -D_WIN32_WINNT=0x0A00 -DNOMINMAX -D_USE_MATH_DEFINES "$f" 2>&1)"; then
    failed=$((failed + 1))
    echo "== $f"
    grep -m3 -E 'error|fatal' <<<"$out"
  fi
done
echo "check_portable: $((total - failed)) of $total compile for Windows"
((failed == 0))
