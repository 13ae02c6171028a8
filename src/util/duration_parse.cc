#include "util/duration_parse.h"

#include <cstdint>
#include <string>

#include "util/quote.h"

namespace conntally::util {
namespace {

// 2^63: the magnitude of the most negative duration, one past the most positive.
constexpr std::uint64_t kMagnitudeLimit = std::uint64_t{1} << 63;
// Fraction digits are kept while the scale stays below this, which keeps every
// nanosecond of precision and lets frac * unit fit 128 bits.
constexpr std::uint64_t kMaxScale = 1'000'000'000'000'000'000;

struct Unit {
  std::string_view name;
  std::uint64_t nanoseconds;
};

constexpr std::uint64_t kMinute = 60'000'000'000;
constexpr std::uint64_t kHour = 60 * kMinute;
constexpr Unit kUnits[] = {
    {"ns", 1},
    {"us", 1'000},
    {"\xC2\xB5s", 1'000},  // U+00B5 MICRO SIGN
    {"\xCE\xBCs", 1'000},  // U+03BC GREEK SMALL LETTER MU
    {"ms", 1'000'000},
    {"s", 1'000'000'000},
    {"m", kMinute},
    {"h", kHour},
    {"d", 24 * kHour},
    {"w", 7 * 24 * kHour},
};

// frac * unit needs up to 109 bits.
__extension__ using Uint128 = unsigned __int128;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::unexpected<Error> Invalid(std::string_view text) {
  std::string message = "time: invalid duration ";
  AppendQuoted(message, text);
  return Fail(std::move(message));
}

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return Invalid(text);

  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!IsDigit(s[0]) && s[0] != '.') return Invalid(text);

    // The whole part, refused as soon as it could no longer fit.
    std::uint64_t whole = 0;
    bool any_digits = false;
    while (!s.empty() && IsDigit(s[0])) {
      const auto digit = static_cast<std::uint64_t>(s[0] - '0');
      if (whole > (kMagnitudeLimit - digit) / 10) return Invalid(text);
      whole = whole * 10 + digit;
      any_digits = true;
      s.remove_prefix(1);
    }

    // The fraction as frac / scale; digits past nanosecond precision are dropped.
    std::uint64_t frac = 0;
    std::uint64_t scale = 1;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      while (!s.empty() && IsDigit(s[0])) {
        if (scale < kMaxScale) {
          frac = frac * 10 + static_cast<std::uint64_t>(s[0] - '0');
          scale *= 10;
        }
        any_digits = true;
        s.remove_prefix(1);
      }
    }
    if (!any_digits) return Invalid(text);

    std::size_t unit_len = 0;
    while (unit_len < s.size() && !IsDigit(s[unit_len]) && s[unit_len] != '.') ++unit_len;
    const std::string_view unit_name = s.substr(0, unit_len);
    s.remove_prefix(unit_len);
    if (unit_name.empty()) {
      std::string message = "time: missing unit in duration ";
      AppendQuoted(message, text);
      return Fail(std::move(message));
    }
    std::uint64_t unit = 0;
    for (const Unit& u : kUnits) {
      if (u.name == unit_name) unit = u.nanoseconds;
    }
    if (unit == 0) {
      std::string message = "time: unknown unit ";
      AppendQuoted(message, unit_name);
      message += " in duration ";
      AppendQuoted(message, text);
      return Fail(std::move(message));
    }

    if (whole > kMagnitudeLimit / unit) return Invalid(text);
    std::uint64_t term = whole * unit;
    term += static_cast<std::uint64_t>(static_cast<Uint128>(frac) * unit / scale);
    if (term > kMagnitudeLimit) return Invalid(text);
    total += term;  // both at most 2^63: no wrap-around
    if (total > kMagnitudeLimit) return Invalid(text);
  }

  if (negative) {
    // 2^63 negated is the most negative count; the unsigned negation keeps it exact.
    return std::chrono::nanoseconds(static_cast<std::int64_t>(0 - total));
  }
  if (total == kMagnitudeLimit) return Invalid(text);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(total));
}

}  // namespace conntally::util
