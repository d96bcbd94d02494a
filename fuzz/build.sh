#!/bin/sh
# Builds the libFuzzer targets (outside the normal build) into fuzz/out:
#   fuzz/build.sh && fuzz/out/decode_fuzz -max_total_time=300 fuzz/corpus/decode
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
out="$here/out"
mkdir -p "$out"
flags="-std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
  -I$root/src -I/usr/include/libpng16 -DZUNO_HAVE_HEIF=1"
sources="$root/src/imaging/decode.cpp $root/src/imaging/decode_bmp.cpp $root/src/imaging/decode_gif.cpp
  $root/src/imaging/decode_jpeg.cpp $root/src/imaging/decode_png.cpp $root/src/imaging/decode_tiff.cpp
  $root/src/imaging/decode_webp.cpp $root/src/imaging/decode_heif.cpp $root/src/imaging/exif.cpp
  $root/src/imaging/memory_budget.cpp $root/src/imaging/psd.cpp $root/src/imaging/image.cpp
  $root/src/imaging/resample.cpp $root/src/core/error.cpp $root/src/core/fs.cpp $root/src/core/text.cpp"
libs="-ljpeg -lpng16 -lgif -ltiff -lwebp -lwebpdemux -lexif -lheif -lutf8proc -lz -lpthread"
for target in decode_fuzz psd_fuzz; do
  # shellcheck disable=SC2086
  clang++ $flags -o "$out/$target" "$here/$target.cpp" $sources $libs
done
echo "built: $out/decode_fuzz $out/psd_fuzz"
