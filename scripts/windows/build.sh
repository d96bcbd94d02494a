#!/usr/bin/env bash
# Cross-builds zuno.exe and its tests for 64-bit Windows into build-windows/: installs the MinGW-w64
# toolchain and Wine when missing, builds the libraries (scripts/windows/deps.sh, cached outside
# the clone), then configures and builds with scripts/windows/mingw-w64.cmake.
# Extra arguments go to CMake's configure.
set -euo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
cd "$here"

PACKAGES=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-tools libz-mingw-w64-dev
          wine wine64 nasm yasm autoconf automake libtool dpkg-dev tcl cmake ninja-build pkg-config
          libboost-dev nlohmann-json3-dev libcli11-dev zip)
missing=()
for p in "${PACKAGES[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == *"ok installed"* ]] || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "windows: installing ${missing[*]}"
  SUDO=""; [[ $(id -u) -ne 0 ]] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}" ||
    { $SUDO apt-get update && $SUDO apt-get install -y --no-install-recommends "${missing[@]}"; }
fi

prefix="${ZUNO_WINDOWS_PREFIX:-$(bash scripts/windows/deps.sh | tail -1)}"
build="${ZUNO_WINDOWS_BUILD:-$here/build-windows}"
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
if [[ ! -f "$build/build.ninja" ]] || ! grep -q "$prefix" "$build/CMakeCache.txt"; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release "${launcher[@]}" \
    -DCMAKE_TOOLCHAIN_FILE="$here/scripts/windows/mingw-w64.cmake" -DZUNO_WINDOWS_PREFIX="$prefix" \
    -DZUNO_BUILD_BENCH=OFF -DZUNO_WERROR=ON "$@"
fi
cmake --build "$build" -j "${ZUNO_WINDOWS_JOBS:-$(nproc)}"
echo "windows: built $build/zuno.exe"
