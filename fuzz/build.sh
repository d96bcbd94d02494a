#!/bin/sh
# Builds the libFuzzer targets (outside the normal build: clang, AddressSanitizer and
# UndefinedBehaviorSanitizer, every fuzz/*_fuzz.cpp linked with the whole library) into fuzz/out:
#   fuzz/build.sh && fuzz/out/router_fuzz -max_total_time=600 fuzz/corpus/router
# fuzz/run.sh runs them all on their seed corpora.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
out="$here/out"
tree="$out/build"
mkdir -p "$out"
launcher=""
if command -v ccache >/dev/null 2>&1; then
  launcher="-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache"
fi
# shellcheck disable=SC2086
cmake -S "$root" -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DZUNO_FUZZ=ON \
  -DZUNO_BUILD_TESTS=OFF -DZUNO_BUILD_BENCH=OFF -DZUNO_WEBVIEW=OFF $launcher >/dev/null
targets=$(cd "$here" && ls ./*_fuzz.cpp | sed 's|^\./||; s|\.cpp$||')
# shellcheck disable=SC2086
cmake --build "$tree" -j "${FUZZ_BUILD_JOBS:-6}" --target $targets
for target in $targets; do
  ln -sf "$tree/$target" "$out/$target"
done
echo "built:" $(for t in $targets; do printf '%s ' "$out/$t"; done)
