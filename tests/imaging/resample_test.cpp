// The Lanczos resampler: vectorised kernels equal the scalar ones, sizes and errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <vector>

#include "core/error.hpp"
#include "imaging/resample.hpp"

namespace zuno::imaging {
namespace {

Image random_image(int w, int h, PixelMode mode, unsigned seed) {
  Image img = make_image(w, h, mode);
  std::mt19937 rng(seed);
  // Mostly smooth with sharp jumps, so that clamping at 0 and 255 is exercised.
  for (std::size_t i = 0; i < img.data.size(); ++i) {
    img.data[i] = (rng() % 5 == 0) ? static_cast<std::uint8_t>(rng() % 2 ? 255 : 0)
                                   : static_cast<std::uint8_t>(rng());
  }
  return img;
}

struct ResizeCase {
  int in_w, in_h, out_w, out_h;
  PixelMode mode;
};

class ResampleSimdTest : public ::testing::TestWithParam<ResizeCase> {};

TEST_P(ResampleSimdTest, VectorisedEqualsScalar) {
  if (!lanczos_simd_enabled()) GTEST_SKIP() << "no AVX2 on this machine";
  const ResizeCase c = GetParam();
  const Image src = random_image(c.in_w, c.in_h, c.mode, c.in_w * 31 + c.out_h);
  set_lanczos_simd_enabled(false);
  const Image scalar = resize_lanczos(src, c.out_w, c.out_h);
  set_lanczos_simd_enabled(true);
  const Image simd = resize_lanczos(src, c.out_w, c.out_h);
  ASSERT_EQ(simd.width, c.out_w);
  ASSERT_EQ(simd.height, c.out_h);
  EXPECT_EQ(simd.data, scalar.data);
}

INSTANTIATE_TEST_SUITE_P(Sizes, ResampleSimdTest,
                         ::testing::Values(ResizeCase{640, 480, 32, 32, PixelMode::L},
                                           ResizeCase{1000, 37, 9, 8, PixelMode::L},
                                           ResizeCase{301, 199, 96, 96, PixelMode::RGB},
                                           ResizeCase{17, 23, 96, 96, PixelMode::RGB},
                                           ResizeCase{1, 1, 33, 5, PixelMode::RGBA},
                                           ResizeCase{250, 3, 1, 1, PixelMode::LA},
                                           ResizeCase{5000, 2, 7, 40, PixelMode::L},
                                           ResizeCase{90, 2000, 90, 31, PixelMode::RGB}));

// Every kernel family the processor has gives the plain kernel's bytes, for one row and for
// four, over short kernels (16 outputs a register), long ones (64 taps a step), enlargements,
// one-sample rows and strong reductions; samples at 0 and 255 exercise the clamping.
TEST(ResampleTest, EveryKernelFamilyGivesThePlainBytes) {
  struct Axis {
    int in, out;
  };
  const Axis axes[] = {{1261, 420}, {840, 420}, {1000, 333}, {97, 96},   {33, 96},  {1, 1},
                       {1, 33},     {3, 17},    {2000, 32},  {2000, 9},  {2522, 96}, {1080, 96},
                       {1399, 1},   {60001, 9}, {7000, 2722}, {421, 420}, {16, 15},  {130, 129}};
  const LanczosKernels families[] = {LanczosKernels::avx2, LanczosKernels::avx512};
  int checked = 0;
  for (const Axis& a : axes) {
    const LanczosAxis axis = lanczos_axis(a.in, a.out);
    std::mt19937 rng(static_cast<unsigned>(a.in * 7 + a.out));
    std::vector<std::vector<std::uint8_t>> rows(4, std::vector<std::uint8_t>(a.in + LANCZOS_ROW_PADDING));
    for (auto& row : rows)
      for (auto& v : row) v = rng() % 3 == 0 ? (rng() % 2 ? 255 : 0) : static_cast<std::uint8_t>(rng());
    const std::uint8_t* src[4] = {rows[0].data(), rows[1].data(), rows[2].data(), rows[3].data()};
    auto run = [&](LanczosKernels k) {
      set_lanczos_kernels(k);
      std::vector<std::vector<std::uint8_t>> out(5, std::vector<std::uint8_t>(a.out));
      std::uint8_t* dst[4] = {out[0].data(), out[1].data(), out[2].data(), out[3].data()};
      lanczos_horizontal_rows4(axis, src, dst);
      lanczos_horizontal_row(axis, src[2], out[4].data());
      return out;
    };
    const auto plain = run(LanczosKernels::scalar);
    for (LanczosKernels k : families) {
      const auto fast = run(k);
      if (lanczos_kernels() != k) continue;  // not on this processor
      ++checked;
      for (int r = 0; r < 5; ++r) ASSERT_EQ(fast[r], plain[r]) << a.in << " -> " << a.out << " row " << r;
    }
  }
  set_lanczos_simd_enabled(true);
  if (checked == 0) GTEST_SKIP() << "no vector kernels on this machine";
}

TEST(ResampleTest, ShortKernelsAreLaidOutSixteenOutputsAtATime) {
  // The thumbnail's last step and mild reductions take the 16-lane form; a strong reduction
  // spreads 16 outputs' inputs too wide for it and takes the 64-tap form.
  EXPECT_GT(lanczos_axis(1261, 420).lane_steps, 0);
  EXPECT_GT(lanczos_axis(1, 33).lane_steps, 0);
  EXPECT_EQ(lanczos_axis(2000, 32).lane_steps, 0);
  EXPECT_EQ(lanczos_axis(2000, 32).digit_count, 3);
  EXPECT_EQ(lanczos_axis(2000, 9).digit_count, 2);
}

// Whole resizes of every mode through each kernel family.
TEST(ResampleTest, WholeResizesAgreeAcrossKernelFamilies) {
  const ResizeCase cases[] = {{1261, 794, 420, 265, PixelMode::RGB}, {801, 799, 96, 96, PixelMode::RGBA},
                              {1, 1, 9, 8, PixelMode::L},           {333, 1, 32, 32, PixelMode::LA},
                              {2001, 7, 420, 3, PixelMode::RGB},    {5, 3000, 5, 360, PixelMode::L},
                              // vertical passes alone, over rows of odd lengths
                              {65, 1000, 65, 8, PixelMode::L},      {1, 500, 1, 96, PixelMode::RGB},
                              {43, 37, 43, 96, PixelMode::RGB},     {420, 794, 420, 265, PixelMode::RGB},
                              {9, 7001, 9, 32, PixelMode::L},       {22, 1587, 22, 9, PixelMode::RGBA}};
  for (const ResizeCase& c : cases) {
    const Image src = random_image(c.in_w, c.in_h, c.mode, c.in_w + c.in_h);
    set_lanczos_kernels(LanczosKernels::scalar);
    const Image plain = resize_lanczos(src, c.out_w, c.out_h);
    for (LanczosKernels k : {LanczosKernels::avx2, LanczosKernels::avx512}) {
      set_lanczos_kernels(k);
      EXPECT_EQ(resize_lanczos(src, c.out_w, c.out_h).data, plain.data) << c.in_w << "x" << c.in_h;
    }
  }
  set_lanczos_simd_enabled(true);
}

// The weights of one output written out plainly, every tap's filter value computed afresh.
std::vector<std::int32_t> plain_weights(int in_size, int out_size, int i, int& first) {
  const auto sinc = [](double x) { return x == 0.0 ? 1.0 : std::sin(x * M_PI) / (x * M_PI); };
  const double scale = static_cast<double>(in_size) / out_size;
  const double filterscale = std::max(scale, 1.0);
  const double support = 3.0 * filterscale;
  const double ss = 1.0 / filterscale;
  const int max_taps = static_cast<int>(std::ceil(support)) * 2 + 1;
  const double center = (i + 0.5) * scale;
  const int xmin = std::max(0, static_cast<int>(center - support + 0.5));
  const int xmax = std::min(in_size, static_cast<int>(center + support + 0.5));
  const int n = std::clamp(xmax - xmin, 0, max_taps);
  std::vector<double> w(n);
  double sum = 0.0;
  for (int j = 0; j < n; ++j) {
    const double x = (j + xmin - center + 0.5) * ss;
    w[j] = -3.0 <= x && x < 3.0 ? sinc(x) * sinc(x / 3) : 0.0;
    sum += w[j];
  }
  std::vector<std::int32_t> k(n);
  for (int j = 0; j < n; ++j) {
    const double v = sum != 0.0 ? w[j] / sum : w[j];
    k[j] = v < 0 ? static_cast<std::int32_t>(-0.5 + v * (1 << 22))
                 : static_cast<std::int32_t>(0.5 + v * (1 << 22));
  }
  first = xmin;
  return k;
}

TEST(ResampleTest, AxisWeightsEqualThePlainFormulaForEveryOutput) {
  // Scales with short and long periods, enlargements, and sizes met in real pictures.
  const std::array<std::pair<int, int>, 10> sizes = {{{1900, 32}, {1900, 96}, {1900, 9}, {950, 420},
                                                      {2000, 8}, {7000, 2722}, {1080, 420},
                                                      {31, 96}, {3, 17}, {4001, 360}}};
  for (const auto& [in, out] : sizes) {
    const LanczosAxis axis = lanczos_axis(in, out);
    for (int i = 0; i < out; ++i) {
      int first = 0;
      const auto plain = plain_weights(in, out, i, first);
      ASSERT_EQ(axis.first[i], first) << in << " -> " << out << " output " << i;
      ASSERT_EQ(axis.count[i], static_cast<int>(plain.size())) << in << " -> " << out << " output " << i;
      const std::int32_t* k = axis.weights.data() + static_cast<std::size_t>(i) * axis.stride;
      ASSERT_EQ(std::vector<std::int32_t>(k, k + axis.count[i]), plain)
          << in << " -> " << out << " output " << i;
    }
  }
}

TEST(ResampleTest, WeightsFromTheFasterFilterEqualThoseFromTheMathLibrary) {
  // Reductions to every fingerprint, tile and thumbnail size and enlargements, over many input
  // sizes: not one weight differs.
  const int outs[] = {32, 9, 8, 96, 420, 360, 265, 1400, 1, 2, 7};
  std::vector<int> ins;
  for (int in = 1; in <= 700; in += 3) ins.push_back(in);
  for (int in : {1080, 1261, 1999, 2000, 2522, 4001, 6000, 7000, 12345}) ins.push_back(in);
  for (int in : ins) {
    for (int out : outs) {
      for (const auto& [from, to] : {std::pair{in, out}, std::pair{out, in}}) {
        if (to > 2 * from + 50 && from > 64) continue;  // big enlargements: a few are enough
        set_lanczos_close_weights_for_tests(false);
        const LanczosAxis exact = lanczos_axis(from, to);
        set_lanczos_close_weights_for_tests(true);
        const LanczosAxis fast = lanczos_axis(from, to);
        ASSERT_EQ(fast.first, exact.first) << from << " -> " << to;
        ASSERT_EQ(fast.count, exact.count) << from << " -> " << to;
        ASSERT_EQ(fast.weights, exact.weights) << from << " -> " << to;
      }
    }
  }
}

TEST(ResampleTest, SameSizeIsCopyAndUnchangedAxisIsNotResampled) {
  const Image src = random_image(20, 10, PixelMode::RGB, 7);
  EXPECT_EQ(resize_lanczos(src, 20, 10).data, src.data);
  // Only the vertical axis changes: every column is resampled on its own.
  const Image tall = resize_lanczos(src, 20, 30);
  Image column = make_image(1, 10, PixelMode::RGB);
  for (int y = 0; y < 10; ++y) {
    for (int c = 0; c < 3; ++c) column.row(y)[c] = src.row(y)[5 * 3 + c];
  }
  const Image column_tall = resize_lanczos(column, 1, 30);
  for (int y = 0; y < 30; ++y) {
    for (int c = 0; c < 3; ++c) EXPECT_EQ(tall.row(y)[5 * 3 + c], column_tall.row(y)[c]);
  }
}

TEST(ResampleTest, ConstantPictureStaysConstant) {
  Image src = make_image(123, 45, PixelMode::L);
  std::fill(src.data.begin(), src.data.end(), 200);
  for (bool simd : {false, true}) {
    set_lanczos_simd_enabled(simd);
    const Image out = resize_lanczos(src, 32, 32);
    for (auto v : out.data) ASSERT_EQ(v, 200);
  }
  set_lanczos_simd_enabled(true);
}

TEST(ResampleTest, RejectsEmptySizesAndPaletteImages) {
  const Image src = random_image(4, 4, PixelMode::RGB, 1);
  try {
    resize_lanczos(src, 0, 4);
    FAIL();
  } catch (const core::Error& e) {
    EXPECT_EQ(e.kind(), core::ErrorKind::invalid_input);
    EXPECT_STREQ(e.what(), "resample size must be at least 1");
  }
  EXPECT_THROW(resize_lanczos(make_image(4, 4, PixelMode::P), 2, 2), core::Error);
}

TEST(ResampleTest, ThumbnailHasTheRequestedSize) {
  const Image src = random_image(900, 500, PixelMode::RGB, 3);
  const Image thumb = resize_thumbnail(src, 420, 222);
  EXPECT_EQ(thumb.width, 420);
  EXPECT_EQ(thumb.height, 222);
  EXPECT_EQ(resize_thumbnail(src, 100, 50).width, 100);  // box-reduced first
  EXPECT_EQ(thumb.mode, PixelMode::RGB);
}

// The thumbnail's box reduction written out plainly: block averages rounded by integer division.
Image reference_box_reduce(const Image& src, int channels, int fx, int fy) {
  Image out = make_image((src.width + fx - 1) / fx, (src.height + fy - 1) / fy, src.mode);
  for (int oy = 0; oy < out.height; ++oy) {
    for (int ox = 0; ox < out.width; ++ox) {
      const int x1 = std::min(src.width, ox * fx + fx), y1 = std::min(src.height, oy * fy + fy);
      const unsigned area = static_cast<unsigned>((x1 - ox * fx) * (y1 - oy * fy));
      for (int c = 0; c < channels; ++c) {
        unsigned sum = 0;
        for (int y = oy * fy; y < y1; ++y)
          for (int x = ox * fx; x < x1; ++x) sum += src.row(y)[x * channels + c];
        out.row(oy)[ox * channels + c] = static_cast<std::uint8_t>((sum + area / 2) / area);
      }
    }
  }
  return out;
}

TEST(ResampleTest, ThumbnailBoxReductionAveragesExactly) {
  // Every mode, RGB blocks of 2, 3 and 4 columns, partial blocks at both edges, up to the 257
  // rows the column sums hold.
  struct Case {
    int w, h, tw, th;
    PixelMode mode;
  };
  const Case cases[] = {{901, 503, 100, 60, PixelMode::RGB},  {1203, 803, 300, 200, PixelMode::RGB},
                        {1000, 701, 160, 110, PixelMode::RGB}, {1203, 97, 40, 3, PixelMode::L},
                        {333, 2571, 20, 5, PixelMode::RGBA}, {4000, 30, 7, 14, PixelMode::LA},
                        {600, 600, 1, 1, PixelMode::RGB}};
  for (const Case& c : cases) {
    const Image src = random_image(c.w, c.h, c.mode, static_cast<unsigned>(c.w + c.h));
    const auto [fx, fy] = thumbnail_box_factors(c.w, c.h, c.tw, c.th);
    ASSERT_TRUE(fx > 1 || fy > 1) << c.w << "x" << c.h;
    EXPECT_EQ(resize_thumbnail(src, c.tw, c.th).data,
              resize_lanczos(reference_box_reduce(src, bytes_per_pixel(c.mode), fx, fy), c.tw, c.th).data)
        << c.w << "x" << c.h;
  }
  // Checkerboards of v - 1 and v average exactly v - 0.5 in blocks of an even area: the
  // rounding boundary, for areas where a quotient taken from a reciprocal would come out low.
  for (int v = 1; v < 256; v += 17) {
    for (const auto& [w, h, tw, th] : {std::array{401, 985, 100, 10}, std::array{451, 2065, 50, 5},
                                       std::array{2310, 1540, 11, 7}}) {
      Image board = make_image(w, h, PixelMode::L);
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) board.row(y)[x] = static_cast<std::uint8_t>(v - ((x + y) & 1));
      const auto [fx, fy] = thumbnail_box_factors(w, h, tw, th);
      EXPECT_EQ(resize_thumbnail(board, tw, th).data,
                resize_lanczos(reference_box_reduce(board, 1, fx, fy), tw, th).data)
          << v << " " << w << "x" << h;
    }
  }
}

TEST(ResampleTest, RgbBoxReductionIsTheSameInEveryKernelFamily) {
  // Blocks of 1 to 12 columns (the vector form takes a few blocks a step, the fewer the wider),
  // partial blocks at the edges, up to the 257 rows the column sums hold, one-pixel pictures.
  struct Case {
    int w, h, tw, th;
  };
  const Case cases[] = {{2522, 1587, 420, 264}, {1261, 794, 420, 265}, {1080, 7000, 56, 360},
                        {1999, 1001, 100, 60},  {4001, 95, 170, 40},   {97, 5000, 40, 9},
                        {1, 900, 1, 3},         {900, 1, 3, 1},        {13, 13, 1, 1},
                        {841, 30, 420, 15},     {3001, 2001, 125, 90}};
  for (const Case& c : cases) {
    const Image src = random_image(c.w, c.h, PixelMode::RGB, static_cast<unsigned>(c.w * 3 + c.h));
    const auto [fx, fy] = thumbnail_box_factors(c.w, c.h, c.tw, c.th);
    const Image reference =
        resize_lanczos(reference_box_reduce(src, 3, fx, fy), c.tw, c.th);
    for (LanczosKernels k : {LanczosKernels::scalar, LanczosKernels::avx2, LanczosKernels::avx512}) {
      set_lanczos_kernels(k);
      EXPECT_EQ(resize_thumbnail(src, c.tw, c.th).data, reference.data) << c.w << "x" << c.h << " " << static_cast<int>(k);
      StreamingThumbnail streamed(c.w, c.h, PixelMode::RGB, c.tw, c.th);
      streamed.add_rows(src);
      EXPECT_EQ(streamed.finish().data, reference.data) << c.w << "x" << c.h;
    }
  }
  // The rounding boundary: RGB checkerboards of v - 1 and v average v - 0.5 in even areas.
  for (int v = 1; v < 256; v += 51) {
    Image board = make_image(2310, 1540, PixelMode::RGB);
    for (int y = 0; y < board.height; ++y)
      for (int x = 0; x < board.width * 3; ++x)
        board.row(y)[x] = static_cast<std::uint8_t>(v - ((x / 3 + y) & 1));
    const auto [fx, fy] = thumbnail_box_factors(2310, 1540, 11, 7);
    const Image reference = resize_lanczos(reference_box_reduce(board, 3, fx, fy), 11, 7);
    set_lanczos_kernels(LanczosKernels::avx512);
    EXPECT_EQ(resize_thumbnail(board, 11, 7).data, reference.data) << v;
  }
  set_lanczos_simd_enabled(true);
}

TEST(ResampleTest, SinglePrecisionQuotientsOfBlockSumsAreExact) {
  // The vector box reduction divides rounded sums (below 256 areas) in single precision for
  // areas below 2^16: at and beside every multiple it gives the integer quotient.
  for (int area = 1; area < 65536; ++area) {
    for (int q : {0, 1, 2, 127, 128, 254, 255}) {
      for (int r : {0, 1, area / 2, area - 1}) {
        if (r >= area) continue;
        const int n = q * area + r;
        const int single = static_cast<int>(static_cast<float>(n) / static_cast<float>(area));
        ASSERT_EQ(single, q) << n << " / " << area;
      }
    }
  }
}

}  // namespace
}  // namespace zuno::imaging
