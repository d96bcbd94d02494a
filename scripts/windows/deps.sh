#!/usr/bin/env bash
# Builds the libraries zuno.exe links, for 64-bit Windows, from Debian's source packages with the
# MinGW-w64 cross compiler, as static libraries into a folder outside the clone:
#   ${ZUNO_WINDOWS_CACHE:-/var/cache/zuno-windows}/<key>/prefix
# The key is made of the source versions, this script and the compiler's version, so a second run
# with nothing changed reuses the folder. Prints the prefix on its last line.
#
# The source packages come through a private apt configuration kept in the cache folder: the
# machine's own apt sources and lists are not touched.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
cache="${ZUNO_WINDOWS_CACHE:-${XDG_CACHE_HOME:+$XDG_CACHE_HOME/zuno-windows}}"
cache="${cache:-/var/cache/zuno-windows}"
jobs="${ZUNO_WINDOWS_JOBS:-$(nproc)}"
host=x86_64-w64-mingw32
export CC=$host-gcc-posix CXX=$host-g++-posix AR=$host-ar RANLIB=$host-ranlib
export STRIP=$host-strip RC=$host-windres WINDRES=$host-windres

# The libraries, by Debian source package.
SOURCES=(sqlite3 libjpeg-turbo libpng1.6 giflib tiff libwebp libexif libde265 libheif utf8proc
         qrencode curl libisal googletest)

mkdir -p "$cache/apt/sources.list.d" "$cache/apt/lists/partial" "$cache/apt/cache/archives/partial"
cat >"$cache/apt/sources.list.d/zuno-src.sources" <<'EOF'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
APT_OPTS=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$cache/apt/sources.list.d"
          -o "Dir::State::Lists=$cache/apt/lists" -o "Dir::Cache=$cache/apt/cache"
          -o APT::Sandbox::User=root -o Debug::NoLocking=1)

# Versions: from the private lists, refreshed once a day; with no network the newest complete
# build is used as it is.
newest_complete() { ls -td "$cache"/*/done 2>/dev/null | head -1 | xargs -r dirname; }
if [[ -z "$(find "$cache/apt/lists" -maxdepth 1 -name '*Sources*' -mtime -1 2>/dev/null)" ]]; then
  if ! apt-get "${APT_OPTS[@]}" -qq update >&2; then
    found="$(newest_complete)"
    if [[ -n "$found" ]]; then
      echo "deps: cannot reach the Debian sources; using $found" >&2
      echo "$found/prefix"
      exit 0
    fi
    echo "deps: FAILED: cannot read Debian's source lists and nothing is cached" >&2
    exit 1
  fi
fi
versions=""
for src in "${SOURCES[@]}"; do
  v="$(apt-cache "${APT_OPTS[@]}" showsrc "$src" 2>/dev/null |
       awk '/^Version:/ {print $2}' | sort -V | tail -1)"
  [[ -n "$v" ]] || { echo "deps: FAILED: no source package $src" >&2; exit 1; }
  versions+="$src=$v"$'\n'
done
for pkg in libboost-dev nlohmann-json3-dev libcli11-dev libz-mingw-w64-dev; do
  versions+="$pkg=$(dpkg-query -W -f='${Version}' "$pkg")"$'\n'
done
versions+="gcc=$($CC -dumpfullversion)"$'\n'
key="$( (printf '%s' "$versions"; cat "$here/deps.sh" "$here/mingw-w64.cmake") | sha256sum | cut -c1-16)"
root="$cache/$key"
prefix="$root/prefix"
if [[ -f "$root/done" ]]; then
  echo "deps: reusing $root" >&2
  echo "$prefix"
  exit 0
fi

echo "deps: building into $root ($jobs jobs)" >&2
mkdir -p "$root/src" "$root/build" "$root/logs" "$prefix/include" "$prefix/lib/pkgconfig"
printf '%s' "$versions" >"$root/versions.txt"

# Sources: download (once, into the cache) and unpack with Debian's patches applied.
(cd "$cache/apt/cache/archives" &&
 apt-get "${APT_OPTS[@]}" -qq source --download-only "${SOURCES[@]}" >&2 2>"$root/logs/download.log" ||
 true)
unpack() {  # unpack SOURCE -> prints the source tree
  local src=$1 v dsc dir
  v="$(grep "^$src=" "$root/versions.txt" | cut -d= -f2)"
  dsc="$cache/apt/cache/archives/${src}_${v#*:}.dsc"
  dir="$root/src/$src"
  if [[ ! -d "$dir" ]]; then
    if [[ -f "$dsc" ]] && dpkg-source --no-check -x "$dsc" "$dir" >"$root/logs/unpack-$src.log" 2>&1; then
      :
    else
      # Some Debian archives lack a package's patch tarball; its upstream tarball still builds.
      local upstream orig
      upstream="$(echo "${v#*:}" | sed 's/-[^-]*$//')"
      orig="$(ls "$cache/apt/cache/archives/${src}_${upstream}".orig.tar.* 2>/dev/null |
              grep -v '\.asc$' | head -1 || true)"
      rm -rf "$dir"
      [[ -n "$orig" ]] || { echo "deps: FAILED: no source for $src" >&2; return 1; }
      mkdir -p "$dir" && tar xf "$orig" -C "$dir" --strip-components=1
    fi
  fi
  echo "$dir"
}

cmake_dep() {  # cmake_dep SOURCE [cmake args...]
  local src=$1; shift
  local dir; dir="$(unpack "$src")"
  cmake -S "$dir" -B "$root/build/$src" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$here/mingw-w64.cmake" -DZUNO_WINDOWS_PREFIX="$prefix" \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_PREFIX_PATH="$prefix" -DBUILD_SHARED_LIBS=OFF \
    -DCMAKE_POSITION_INDEPENDENT_CODE=OFF -DBUILD_TESTING=OFF \
    -DZLIB_LIBRARY=/usr/$host/lib/libz.a -DZLIB_INCLUDE_DIR=/usr/$host/include "$@"
  cmake --build "$root/build/$src" -j "$jobs"
  cmake --install "$root/build/$src"
}

build_sqlite3() {
  local dir; dir="$(unpack sqlite3)"
  local b="$root/build/sqlite3"
  mkdir -p "$b"
  # The amalgamation is made by the native tools of the source tree.
  (cd "$b" && CC=gcc "$dir/configure" --disable-tcl >/dev/null && make -j "$jobs" sqlite3.c sqlite3.h)
  # Debian's compile options, as the Linux build has them.
  $CC -O2 -c "$b/sqlite3.c" -o "$b/sqlite3.o" -DSQLITE_THREADSAFE=1 -DSQLITE_ENABLE_COLUMN_METADATA \
    -DSQLITE_ENABLE_FTS3 -DSQLITE_ENABLE_FTS3_PARENTHESIS -DSQLITE_ENABLE_FTS4 -DSQLITE_ENABLE_FTS5 \
    -DSQLITE_ENABLE_RTREE -DSQLITE_ENABLE_DBSTAT_VTAB -DSQLITE_ENABLE_MATH_FUNCTIONS \
    -DSQLITE_SECURE_DELETE -DSQLITE_ENABLE_UNLOCK_NOTIFY -DSQLITE_ENABLE_UPDATE_DELETE_LIMIT \
    -DSQLITE_MAX_VARIABLE_NUMBER=250000 -DSQLITE_DEFAULT_FOREIGN_KEYS=0
  $AR rcs "$prefix/lib/libsqlite3.a" "$b/sqlite3.o"
  cp "$b/sqlite3.h" "$b/sqlite3ext.h" "$prefix/include/" 2>/dev/null || cp "$b/sqlite3.h" "$prefix/include/"
  cat >"$prefix/lib/pkgconfig/sqlite3.pc" <<EOF
prefix=$prefix
Name: SQLite
Description: SQL database engine
Version: $(cat "$dir/VERSION")
Libs: -L\${prefix}/lib -lsqlite3
Cflags: -I\${prefix}/include
EOF
}

build_giflib() {
  local dir; dir="$(unpack giflib)"
  local b="$root/build/giflib" objs=()
  mkdir -p "$b"
  for f in dgif_lib egif_lib gifalloc gif_err gif_font gif_hash openbsd-reallocarray quantize; do
    $CC -O2 -c "$dir/$f.c" -o "$b/$f.o" -I"$dir"
    objs+=("$b/$f.o")
  done
  $AR rcs "$prefix/lib/libgif.a" "${objs[@]}"
  cp "$dir/gif_lib.h" "$prefix/include/"
}

build_libexif() {
  local dir; dir="$(unpack libexif)"
  local b="$root/build/libexif" objs=()
  mkdir -p "$b" "$prefix/include/libexif"
  : >"$b/config.h"
  printf '#include <stdint.h>\n' >"$prefix/include/libexif/_stdint.h"
  for f in "$dir"/libexif/*.c "$dir"/libexif/*/*.c; do
    local o; o="$b/$(basename "$(dirname "$f")")_$(basename "$f" .c).o"
    $CC -O2 -c "$f" -o "$o" -I"$b" -I"$prefix/include" -I"$dir" -I"$dir/libexif" -DGETTEXT_PACKAGE='"libexif-12"' \
      -DLOCALEDIR='""' -DHAVE_CONFIG_H
    objs+=("$o")
  done
  $AR rcs "$prefix/lib/libexif.a" "${objs[@]}"
  cp "$dir"/libexif/*.h "$prefix/include/libexif/"
  cat >"$prefix/lib/pkgconfig/libexif.pc" <<EOF
prefix=$prefix
Name: libexif
Description: Library for easy access to EXIF data
Version: 0.6.24
Libs: -L\${prefix}/lib -lexif
Cflags: -I\${prefix}/include
EOF
}

build_libisal() {
  local dir; dir="$(unpack libisal)"
  local b="$root/build/libisal"
  (cd "$dir" && [[ -x configure ]] || autoreconf -fi >/dev/null 2>&1)
  mkdir -p "$b"
  (cd "$b" && "$dir/configure" --host=$host --prefix="$prefix" --enable-static --disable-shared \
     >/dev/null && make -j "$jobs" && make install)
}

build_libjpeg() {
  cmake_dep libjpeg-turbo -DENABLE_SHARED=OFF -DWITH_TURBOJPEG=OFF -DWITH_JPEG8=OFF
}
build_libpng() {
  cmake_dep libpng1.6 -DPNG_SHARED=OFF -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF -DPNG_TOOLS=OFF
}
build_tiff() {
  cmake_dep tiff -Dtiff-tools=OFF -Dtiff-tests=OFF -Dtiff-contrib=OFF -Dtiff-docs=OFF -Dcxx=OFF \
    -Djpeg=ON -Dzlib=ON -Dlzma=OFF -Dzstd=OFF -Dwebp=OFF -Djbig=OFF -Dlerc=OFF -Dlibdeflate=OFF \
    -Dpixarlog=ON
}
build_libwebp() {
  cmake_dep libwebp -DWEBP_BUILD_ANIM_UTILS=OFF -DWEBP_BUILD_CWEBP=OFF -DWEBP_BUILD_DWEBP=OFF \
    -DWEBP_BUILD_GIF2WEBP=OFF -DWEBP_BUILD_IMG2WEBP=OFF -DWEBP_BUILD_VWEBP=OFF \
    -DWEBP_BUILD_WEBPINFO=OFF -DWEBP_BUILD_WEBPMUX=OFF -DWEBP_BUILD_EXTRAS=OFF
}
build_libde265() {
  cmake_dep libde265 -DENABLE_SDL=OFF -DENABLE_DECODER=OFF -DENABLE_ENCODER=OFF
}
build_libheif() {
  cmake_dep libheif -DWITH_EXAMPLES=OFF -DWITH_LIBDE265=ON -DWITH_X265=OFF -DWITH_AOM_DECODER=OFF \
    -DWITH_AOM_ENCODER=OFF -DWITH_DAV1D=OFF -DWITH_RAV1E=OFF -DWITH_SvtEnc=OFF -DWITH_FFMPEG_DECODER=OFF \
    -DWITH_JPEG_DECODER=OFF -DWITH_JPEG_ENCODER=OFF -DWITH_KVAZAAR=OFF -DWITH_OpenJPEG_DECODER=OFF \
    -DWITH_OpenJPEG_ENCODER=OFF -DENABLE_PLUGIN_LOADING=OFF -DWITH_GDK_PIXBUF=OFF \
    -DCMAKE_C_FLAGS=-DLIBDE265_STATIC_BUILD -DCMAKE_CXX_FLAGS=-DLIBDE265_STATIC_BUILD
}
build_utf8proc() { cmake_dep utf8proc; }
build_qrencode() { cmake_dep qrencode -DWITH_TOOLS=OFF -DWITHOUT_PNG=ON; }
build_curl() {
  cmake_dep curl -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DBUILD_CURL_EXE=OFF \
    -DCURL_USE_LIBSSH2=OFF -DUSE_LIBIDN2=OFF -DCURL_ZLIB=ON -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF \
    -DUSE_NGHTTP2=OFF -DCURL_DISABLE_LDAP=ON -DENABLE_UNICODE=ON -DCURL_STATICLIB=ON
}
build_googletest() { cmake_dep googletest -Dgtest_force_shared_crt=ON; }

# Header-only libraries: Debian's headers, the same the Linux build uses.
headers() {
  mkdir -p "$prefix/include"
  cp -a /usr/include/boost /usr/include/nlohmann /usr/include/CLI "$prefix/include/"
  mkdir -p "$prefix/share/cmake"
  cp -a /usr/share/cmake/nlohmann_json "$prefix/share/cmake/"
}

step() {  # step NAME: runs build_NAME with its output in logs/NAME.log
  local name=$1
  # In the background so that `set -e` holds inside: any failing command fails the step.
  ( "build_$name" ) >"$root/logs/$name.log" 2>&1 &
  if wait $!; then
    echo "deps: built $name" >&2
  else
    echo "deps: FAILED to build $name (log: $root/logs/$name.log)" >&2
    tail -20 "$root/logs/$name.log" >&2
    return 1
  fi
}

# Independent chains side by side; a library needing another follows it in its chain.
pids=()
headers
for chain in "libjpeg tiff" "libde265 libheif" libpng sqlite3 giflib libwebp libexif utf8proc \
             qrencode curl libisal googletest; do
  ( for name in $chain; do step "$name" || exit 1; done ) &
  pids+=($!)
done
failed=0
for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
if ((failed)); then
  echo "deps: FAILED; logs in $root/logs" >&2
  exit 1
fi
rm -rf "$root/build" "$root/src"
touch "$root/done"
echo "deps: done, $root" >&2
echo "$prefix"
