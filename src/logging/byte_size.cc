/*
 * Turns a configured size such as "1,024KB" into a byte count. ParseByteSize splits the text at
 * the first character that is not a digit, point or comma. ReadNumber checks and converts that
 * number with its commas removed. The rest, trimmed of white space by TrimSpace and lower-cased,
 * is looked up by exact name in kUnits. The number times the unit's multiplier is checked against
 * 2^64 and cut toward zero, so "2.01KB" gives 2009.
 */
#include "logging/byte_size.h"

#include <charconv>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "util/unicode_case.h"

namespace conntally::logging {
namespace {

struct Unit {
  std::string_view name;
  double multiplier;
};

constexpr double kKilo = 1e3;
constexpr double kKibi = 1024.0;

// Looked up by exact match, so "" and "b" both mean bytes, and a unit with extra letters, such as
// "mbs", is unknown.
constexpr Unit kUnits[] = {
    {"", 1},
    {"b", 1},
    {"k", kKilo},
    {"kb", kKilo},
    {"ki", kKibi},
    {"kib", kKibi},
    {"m", kKilo * kKilo},
    {"mb", kKilo * kKilo},
    {"mi", kKibi * kKibi},
    {"mib", kKibi * kKibi},
    {"g", kKilo * kKilo * kKilo},
    {"gb", kKilo * kKilo * kKilo},
    {"gi", kKibi * kKibi * kKibi},
    {"gib", kKibi * kKibi * kKibi},
    {"t", kKilo * kKilo * kKilo * kKilo},
    {"tb", kKilo * kKilo * kKilo * kKilo},
    {"ti", kKibi * kKibi * kKibi * kKibi},
    {"tib", kKibi * kKibi * kKibi * kKibi},
    {"p", kKilo * kKilo * kKilo * kKilo * kKilo},
    {"pb", kKilo * kKilo * kKilo * kKilo * kKilo},
    {"pi", kKibi * kKibi * kKibi * kKibi * kKibi},
    {"pib", kKibi * kKibi * kKibi * kKibi * kKibi},
    {"e", kKilo * kKilo * kKilo * kKilo * kKilo * kKilo},
    {"eb", kKilo * kKilo * kKilo * kKilo * kKilo * kKilo},
    {"ei", kKibi * kKibi * kKibi * kKibi * kKibi * kKibi},
    {"eib", kKibi * kKibi * kKibi * kKibi * kKibi * kKibi},
};

// 2^64: the first count that does not fit an unsigned 64-bit integer.
constexpr double kTwoTo64 = 18446744073709551616.0;

// Unicode white space in UTF-8, beyond the ASCII characters handled directly.
constexpr std::string_view kWideSpaces[] = {
    "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
    "\u2007", "\u2008", "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000",
};

bool IsAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Removes Unicode white space from both ends of s.
std::string_view TrimSpace(std::string_view s) {
  // Each pass removes one character or one wide space from a single end, ASCII first, and the loop
  // stops after a pass that removed nothing, so any mix of spaces at either end is removed.
  for (bool trimmed = true; trimmed && !s.empty();) {
    trimmed = false;
    if (IsAsciiSpace(s.front())) {
      s.remove_prefix(1);
      trimmed = true;
    } else if (IsAsciiSpace(s.back())) {
      s.remove_suffix(1);
      trimmed = true;
    } else {
      for (std::string_view w : kWideSpaces) {
        if (s.starts_with(w)) {
          s.remove_prefix(w.size());
          trimmed = true;
        } else if (s.ends_with(w)) {
          s.remove_suffix(w.size());
          trimmed = true;
        }
        if (trimmed) break;
      }
    }
  }
  return s;
}

bool IsNumberChar(char c) { return (c >= '0' && c <= '9') || c == '.' || c == ','; }

// Reads digits with at most one point ("5." and ".5" included) as a double, without
// regard to the locale.
util::Result<double> ReadNumber(const std::string& number) {
  // Commas are already gone, so every character other than a point is a digit; on overflow,
  // nonzero_integer_digit tells a huge number from a tiny one.
  bool point = false;
  bool digit = false;
  bool nonzero_integer_digit = false;
  for (char c : number) {
    if (c == '.') {
      if (point) return util::Fail(fmt::format("invalid size number \"{}\"", number));
      point = true;
    } else {
      digit = true;
      if (!point && c != '0') nonzero_integer_digit = true;
    }
  }
  if (!digit) return util::Fail(fmt::format("invalid size number \"{}\"", number));

  double value = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value,
                                         std::chars_format::fixed);
  if (ec == std::errc::result_out_of_range) {
    // Out of range either way: too large when the number is at least 1; otherwise it is
    // too small for a double and stands for no bytes at all.
    if (nonzero_integer_digit) return util::Fail(fmt::format("size number \"{}\" out of range", number));
    return 0.0;
  }
  if (ec != std::errc() || end != number.data() + number.size()) {
    return util::Fail(fmt::format("invalid size number \"{}\"", number));
  }
  return value;
}

}  // namespace

util::Result<std::uint64_t> ParseByteSize(std::string_view text) {
  // Leading white space, a sign or an exponent is not a number character, so " 10MB", "-5MB" and
  // "+5MB" reach ReadNumber as an empty number and fail.
  std::size_t number_end = 0;
  while (number_end < text.size() && IsNumberChar(text[number_end])) ++number_end;

  std::string number;
  number.reserve(number_end);
  // Commas are dropped wherever they stand, so "1,5" reads as 15.
  for (char c : text.substr(0, number_end)) {
    if (c != ',') number += c;
  }
  const util::Result<double> value = ReadNumber(number);
  if (!value) return std::unexpected(value.error());

  // Only the unit part is trimmed: "10 mb" gives "mb", while inner spaces stay, so "10 M B" is
  // unknown.
  const std::string unit = util::ToLower(TrimSpace(text.substr(number_end)));
  const Unit* found = nullptr;
  for (const Unit& u : kUnits) {
    if (u.name == unit) {
      found = &u;
      break;
    }
  }
  if (found == nullptr) return util::Fail(fmt::format("unhandled size name: {}", unit));

  const double bytes = *value * found->multiplier;
  // Converting a double of 2^64 or more to uint64_t is undefined, so this check comes first;
  // "16EiB" is exactly 2^64 and fails, while "8EiB" is 2^63 and passes.
  if (bytes >= kTwoTo64) return util::Fail(fmt::format("too large: {}", text));
  // The cast cuts toward zero: 2.01 times 1000 is just below 2010 in double precision, which gives
  // 2009.
  return static_cast<std::uint64_t>(bytes);
}

}  // namespace conntally::logging
