// Score formula and result texts.
#include "search/scoring.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "core/error.hpp"

namespace zuno::search {
namespace {

// Scores a stored fingerprint against a query's features and formats the values shown with a
// result. score_row drives the scoring: both hash texts go through hamming_hex, the histogram text
// through the JSON number reader into color_similarity, and the sizes through aspect_similarity,
// before combine_score weighs the four terms. One array reader serves both the allocating and the
// fixed-buffer histogram parser. No state is kept between calls, so the functions need no
// particular order.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The hexadecimal digits of a hash text (surrounding blanks and a 0x prefix allowed, as Python's
// int(text, 16) reads it), or nullopt.
std::optional<std::string_view> hex_digits(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
    text.remove_prefix(2);
  // A lone "0x" ends up empty here and is rejected like blank text. On success the result is a
  // view into the caller's text and must not outlive it.
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (hex_digit(c) < 0) return std::nullopt;
  return text;
}

// Value of up to 16 hex digits ending at `end` (exclusive), starting no earlier than 0.
std::uint64_t chunk_value(std::string_view digits, std::size_t end) {
  // For 20 digits, end 20 covers digits 4 to 19 and a second call with end 4 covers 0 to 3. The
  // digits must have passed hex_digits, because the -1 of an invalid one would set every bit of
  // the value.
  std::size_t begin = end >= 16 ? end - 16 : 0;
  std::uint64_t v = 0;
  for (std::size_t i = begin; i < end; ++i)
    v = (v << 4) | static_cast<std::uint64_t>(hex_digit(digits[i]));
  return v;
}

// These are the powers of ten that a double holds exactly, which the fast path in parse_number
// relies on; 1e22 is the last one.
const double POW10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                        1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// One JSON number at p; advances p. Short decimals (the stored form) take the exact fast path
// (an integer below 2^53 divided by an exact power of ten rounds correctly); anything else goes
// through from_chars.
bool parse_number(const char*& p, const char* end, double& out) {
  const char* start = p;
  bool neg = false;
  if (p < end && *p == '-') {
    neg = true;
    ++p;
  }
  std::uint64_t mant = 0;
  // Counts significant digits, skipping leading zeros. Only the first 19 enter mant, which keeps
  // it within 64 bits. For "0.00123" mant is 123, digits 3 and frac 5, giving 123 / 1e5.
  int digits = 0;
  int frac = 0;
  const char* int_start = p;
  while (p < end && *p >= '0' && *p <= '9') {
    if (digits < 19) mant = mant * 10 + static_cast<unsigned>(*p - '0');
    if (mant != 0 || digits) ++digits;
    ++p;
  }
  if (p == int_start) return false;
  if (p - int_start > 1 && *int_start == '0') return false;  // JSON forbids leading zeros
  if (p < end && *p == '.') {
    ++p;
    const char* fs = p;
    while (p < end && *p >= '0' && *p <= '9') {
      if (digits < 19) {
        mant = mant * 10 + static_cast<unsigned>(*p - '0');
        ++frac;
      }
      if (mant != 0 || digits) ++digits;
      ++p;
    }
    if (p == fs) return false;
  }
  bool has_exp = p < end && (*p == 'e' || *p == 'E');
  // At most 15 digits means that none was left out of mant, and the frac limit keeps the index
  // inside POW10.
  if (!has_exp && digits <= 15 && frac <= 22 && mant < (1ULL << 53)) {
    double v = static_cast<double>(mant) / POW10[frac];
    out = neg ? -v : v;
    return true;
  }
  if (has_exp) {
    ++p;
    if (p < end && (*p == '+' || *p == '-')) ++p;
    const char* es = p;
    while (p < end && *p >= '0' && *p <= '9') ++p;
    if (p == es) return false;
  }
  auto res = std::from_chars(start, p, out);
  // from_chars leaves out unset on a range error, so the value has to come from strtod, which
  // needs a null-terminated copy because the text is only a view.
  if (res.ec == std::errc::result_out_of_range) {
    // Python reads overflowing literals as inf and tiny ones as 0.
    out = std::strtod(std::string(start, p).c_str(), nullptr);
    return true;
  }
  // The scan above defines the accepted syntax; from_chars must consume exactly that stretch.
  return res.ec == std::errc() && res.ptr == p;
}

}  // namespace

int hamming_hex(std::string_view a, std::string_view b) {
  auto da = hex_digits(a);
  auto db = hex_digits(b);
  if (!da || !db)
    throw core::Error(core::ErrorKind::invalid_input, "invalid literal for int() with base 16");
  int bits = 0;
  std::size_t ea = da->size(), eb = db->size();
  // Chunks are taken from the low end and the shorter number counts as zero-extended, so "f" and
  // "0f" differ in 0 bits while "1" and "3" differ in 1.
  while (ea > 0 || eb > 0) {
    std::uint64_t va = ea > 0 ? chunk_value(*da, ea) : 0;
    std::uint64_t vb = eb > 0 ? chunk_value(*db, eb) : 0;
    bits += __builtin_popcountll(va ^ vb);
    ea = ea >= 16 ? ea - 16 : 0;
    eb = eb >= 16 ? eb - 16 : 0;
  }
  return bits;
}

std::uint64_t hex_to_u64(std::string_view text) {
  auto d = hex_digits(text);
  if (!d) return 0;
  return chunk_value(*d, d->size());
}

namespace {
// The sink receives values before the rest of the text has been checked, so callers must discard
// what they collected when this returns false.
template <class Sink>
bool read_number_array(std::string_view text, Sink&& sink) {
  const char* p = text.data();
  const char* end = p + text.size();
  auto skip = [&] {
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
  };
  skip();
  if (p == end || *p != '[') return false;
  ++p;
  skip();
  if (p < end && *p == ']') {
    ++p;
  } else {
    // Each round demands a number, so a trailing comma as in "[1,]" fails, while "[]" was already
    // accepted above.
    for (;;) {
      skip();
      double v = 0;
      if (!parse_number(p, end, v)) return false;
      sink(v);
      skip();
      if (p < end && *p == ',') {
        ++p;
        continue;
      }
      if (p < end && *p == ']') {
        ++p;
        break;
      }
      return false;
    }
  }
  skip();
  return p == end;
}
}  // namespace

std::optional<std::vector<double>> parse_color_json(std::string_view text) {
  std::vector<double> values;
  values.reserve(64);
  if (!read_number_array(text, [&](double v) { values.push_back(v); })) return std::nullopt;
  return values;
}

int parse_color_values(std::string_view text, double* out, int capacity) {
  int count = 0;
  // Storing stops at capacity but reading goes on, so that later malformed text is still detected.
  // With capacity 2, "[1,2,3,4]" returns 3. After -1 the buffer may be partly overwritten.
  if (!read_number_array(text, [&](double v) {
        if (count < capacity) out[count] = v;
        if (count <= capacity) ++count;
      }))
    return -1;
  return count;
}

double color_similarity(const std::vector<double>& query, std::string_view stored_json) {
  auto stored = parse_color_json(stored_json);
  if (!stored) throw core::Error(core::ErrorKind::invalid_input, "malformed colour histogram");
  if (stored->size() != query.size())
    throw core::Error(core::ErrorKind::invalid_input, "colour histograms differ in length");
  // Single-precision inputs, accumulated in double and rounded back once: the value a careful
  // single-precision evaluation gives.
  double dot = 0, na = 0, nb = 0;
  for (std::size_t i = 0; i < query.size(); ++i) {
    double a = static_cast<float>(query[i]);
    double b = static_cast<float>((*stored)[i]);
    dot += a * b;
    na += a * a;
    nb += b * b;
  }
  float denom = static_cast<float>(std::sqrt(na)) * static_cast<float>(std::sqrt(nb));
  // Also reached for two empty histograms, which pass the length check.
  if (denom == 0.0f) return 0.0;
  float sim = static_cast<float>(dot) / denom;
  // Written as a negation so that NaN, for which every comparison is false, gives 0 too.
  if (!(sim > 0.0f)) return 0.0;
  return sim > 1.0f ? 1.0 : static_cast<double>(sim);
}

double aspect_similarity(double qw, double qh, double w, double h) {
  if (qw == 0 || qh == 0 || w == 0 || h == 0) return 0.0;
  // The floor keeps both ratios positive, so the logarithm below is defined.
  double q = std::max(qw / qh, 1e-6);
  double r = std::max(w / h, 1e-6);
  double d = std::fabs(std::log(q / r));
  // A 2:1 image against a square one has d = ln 2, about 0.693, and scores about 0.653.
  return std::max(0.0, 1.0 - std::min(d, 2.0) / 2.0);
}

double combine_score(double p, double d, double c, double a) {
  // The weights add up to 1, so four perfect terms give 1. A match in all but colour gives 0.5 +
  // 0.22 + 0.05 = 0.77.
  double s = PHASH_WEIGHT * p + DHASH_WEIGHT * d + COLOR_WEIGHT * c + ASPECT_WEIGHT * a;
  return s < 0.0 ? 0.0 : (s > 1.0 ? 1.0 : s);
}

double score_row(const imaging::ImageFeatures& query, const StoredFingerprint& row) {
  // Scaled for 64-bit hashes: 16 differing bits give 0.75. Longer hashes can push the term below
  // 0, as only the final sum is clamped.
  double p = 1.0 - hamming_hex(query.phash, row.phash) / 64.0;
  double d = 1.0 - hamming_hex(query.dhash, row.dhash) / 64.0;
  double c = color_similarity(query.color, row.color_json);
  double a = aspect_similarity(query.width, query.height, row.width, row.height);
  return combine_score(p, d, c, a);
}

namespace {
// Nearest tenth to the exact binary value of x (x ≥ 0 and below 2^50), ties to the even tenth.
double round_tenth(double x) {
  double n = std::nearbyint(x * 10.0);
  // x*10 itself was rounded; settle the two neighbouring boundaries exactly.
  double lo = std::fma(x, 10.0, -(n - 0.5));
  double hi = std::fma(x, 10.0, -(n + 0.5));
  // fma rounds just once, so the signs of lo and hi are reliable. Negative lo means x * 10 lies
  // below n - 0.5 and n is one too high; positive hi means n is one too low.
  if (lo < 0) {
    n -= 1;
  } else if (hi > 0) {
    n += 1;
  } else if (lo == 0) {
    // An exact tie moves to the even neighbour: 0.25 gives 0.2 and 0.75 gives 0.8.
    if (std::fmod(n, 2.0) != 0) n -= 1;
  } else if (hi == 0) {
    if (std::fmod(n, 2.0) != 0) n += 1;
  }
  return n / 10.0;
}
}  // namespace

double score_percent(double score) {
  // The negated test also sends NaN this way. Below the limit x stays under 1e14, within
  // round_tenth's range.
  if (!(std::fabs(score) < 1e12)) return score * 100.0;
  double x = score * 100.0;
  return x < 0 ? -round_tenth(-x) : round_tenth(x);
}

std::string format_size(std::int64_t size) {
  if (size < 1024) return std::to_string(size) + " B";
  double value = static_cast<double>(size);
  const char* units[] = {"KB", "MB", "GB"};
  char buf[64];
  for (int i = 0; i < 3; ++i) {
    value /= 1024.0;
    // GB is the last unit, so larger sizes stay in it: 1536 bytes give "1.5 KB", and 1024 GB gives
    // "1024.0 GB".
    if (value < 1024.0 || i == 2) {
      std::snprintf(buf, sizeof buf, "%.1f %s", value, units[i]);
      return buf;
    }
  }
  return buf;
}

std::string region_match_label(double y, double height, double image_height) {
  if (image_height <= 0 || height <= 0) return "局部命中";
  double start = std::clamp(y * 100.0 / image_height, 0.0, 100.0);
  // The outer max keeps the end from falling before the start. A tile at y 200 with height 100 in
  // an image of height 400 gives 50 and 75; one starting below the image gives 100 and 100.
  double end = std::max(start, std::min(100.0, (y + height) * 100.0 / image_height));
  char buf[96];
  // %.0f rounds the exact binary value with ties to even, as the label's numbers are defined.
  std::snprintf(buf, sizeof buf, "局部命中 %.0f%%-%.0f%%", start, end);
  return buf;
}

}  // namespace zuno::search
