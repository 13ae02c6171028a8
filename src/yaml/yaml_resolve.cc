/*
 * Resolves a YAML scalar to its YAML 1.1 type and value. ResolvePlain runs its checks in a fixed
 * order: the exact words first, then dot-led floats, timestamps, signed integers, unsigned
 * integers past the signed range, and other floats; anything left is text. Resolve chooses by the
 * node's explicit tag and plain style, and for core tags it re-runs ResolvePlain and keeps the
 * result only when the tags agree. The only state the file keeps is the C locale that ParseFloat
 * creates once.
 */
#include "yaml/yaml_resolve.h"

#include <locale.h>
#include <stdlib.h>

#include <cmath>
#include <limits>
#include <optional>

#include "yaml/yaml_document.h"

namespace conntally::yaml {
namespace {

using Type = Resolved::Type;

// Sets only the type and tag; every value field keeps its default, which is all that null,
// timestamp, text and other results carry.
Resolved Of(Type type, std::string tag) {
  Resolved r;
  r.type = type;
  r.tag = std::move(tag);
  return r;
}

Resolved Str() { return Of(Type::kStr, "!!str"); }

Resolved Bool(bool b) {
  Resolved r = Of(Type::kBool, "!!bool");
  r.boolean = b;
  return r;
}

Resolved Float(double f) {
  Resolved r = Of(Type::kFloat, "!!float");
  r.floating = f;
  return r;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The words that stand for one value whatever precedes them.
std::optional<Resolved> Word(std::string_view s) {
  // Matching is exact and case-sensitive, so mixed forms such as "yEs" or "tRUE" match no list and
  // fall through to the later checks.
  static constexpr std::string_view kTrue[] = {"y",  "Y",    "yes",  "Yes", "YES", "true",
                                               "True", "TRUE", "on", "On",  "ON"};
  static constexpr std::string_view kFalse[] = {"n",     "N",     "no",  "No",  "NO", "false",
                                                "False", "FALSE", "off", "Off", "OFF"};
  // The empty text is null here, which is what lets ResolvePlain read text[0] once Word has
  // failed.
  static constexpr std::string_view kNull[] = {"", "~", "null", "Null", "NULL"};
  static constexpr std::string_view kInf[] = {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"};
  static constexpr std::string_view kNegInf[] = {"-.inf", "-.Inf", "-.INF"};
  static constexpr std::string_view kNaN[] = {".nan", ".NaN", ".NAN"};
  auto in = [s](const auto& list) {
    for (std::string_view w : list) {
      if (w == s) return true;
    }
    return false;
  };
  if (in(kTrue)) return Bool(true);
  if (in(kFalse)) return Bool(false);
  if (in(kNull)) return Of(Type::kNull, "!!null");
  if (in(kInf)) return Float(std::numeric_limits<double>::infinity());
  if (in(kNegInf)) return Float(-std::numeric_limits<double>::infinity());
  if (in(kNaN)) return Float(std::numeric_limits<double>::quiet_NaN());
  return std::nullopt;
}

// An unsigned integer: "0x", "0o", "0b" (either case) or a leading "0" select the base,
// otherwise decimal. At least one digit must follow a two-letter prefix.
std::optional<std::uint64_t> ParseUnsigned(std::string_view s) {
  if (s.empty()) return std::nullopt;
  unsigned base = 10;
  if (s[0] == '0') {
    // The letter is lower-cased with | 0x20, and a prefix counts only with at least three
    // characters, so "0x" alone takes the octal path: "0" is dropped and 'x' (digit 33) fails the
    // base check.
    const char p = s.size() >= 3 ? static_cast<char>(s[1] | 0x20) : '\0';
    if (p == 'b' || p == 'o' || p == 'x') {
      base = p == 'b' ? 2 : p == 'o' ? 8 : 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  std::uint64_t n = 0;
  for (char c : s) {
    unsigned d;
    if (IsDigit(c)) {
      d = static_cast<unsigned>(c - '0');
    } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') {
      d = static_cast<unsigned>((c | 0x20) - 'a') + 10;
    } else {
      return std::nullopt;
    }
    if (d >= base) return std::nullopt;
    // Guards the next multiply and add: n * base + d fits only if n <= (max - d) / base, so
    // "18446744073709551615" is taken and "...616" is refused.
    if (n > (std::numeric_limits<std::uint64_t>::max() - d) / base) return std::nullopt;
    n = n * base + d;
  }
  return n;
}

// A signed integer: an optional sign before an unsigned one, within the 64-bit range.
std::optional<std::int64_t> ParseSigned(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  const auto magnitude = ParseUnsigned(s);
  if (!magnitude) return std::nullopt;
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  // A negative magnitude may reach 2^63 because -2^63 fits in int64, while a positive one must
  // stay below it.
  if (negative ? *magnitude > kLimit : *magnitude >= kLimit) return std::nullopt;
  // The negation is done in unsigned arithmetic, so a magnitude of 2^63 yields the int64 minimum
  // without a signed overflow.
  return negative ? static_cast<std::int64_t>(0 - *magnitude) : static_cast<std::int64_t>(*magnitude);
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool LooksLikeFloat(std::string_view s) {
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t from = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    return i - from;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    // A leading dot needs digits after it, so "." and "-." are refused; "1." is accepted through
    // the other branch.
    if (digits() == 0) return false;
  } else {
    if (digits() == 0) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      digits();
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  // The whole text must be consumed, so "1.5.1" or "1e" do not pass.
  return i == s.size();
}

// The value of a text that LooksLikeFloat, unless its magnitude is too large for a double.
std::optional<double> ParseFloat(std::string_view s) {
  // Made once so that '.' is the decimal point whatever locale the process runs with.
  static const locale_t kC = newlocale(LC_ALL_MASK, "C", locale_t{});
  // strtod_l needs a NUL-terminated string, which a string_view need not be.
  const std::string text(s);
  const double f = strtod_l(text.c_str(), nullptr, kC);
  // An overflow such as "1e400" comes back as infinity and is refused, so the caller falls back to
  // text.
  if (std::isinf(f)) return std::nullopt;
  return f;  // an underflow gives zero or a subnormal, and is taken
}

// One or two digits at s[i].
std::optional<int> Number(std::string_view s, std::size_t& i) {
  if (i >= s.size() || !IsDigit(s[i])) return std::nullopt;
  int n = s[i++] - '0';
  // At most two digits are read; a third stays in place and fails the caller's next separator or
  // end check.
  if (i < s.size() && IsDigit(s[i])) n = n * 10 + (s[i++] - '0');
  return n;
}

bool Expect(std::string_view s, std::size_t& i, char c) {
  if (i >= s.size() || s[i] != c) return false;
  ++i;
  return true;
}

int DaysIn(int month, int year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  // month must already be in 1..12, since it indexes kDays.
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// A date "YYYY-M-D", alone or followed by a time "h:m:s" with an optional fraction
// (after "." or ","): after "T" or "t" with a zone ("Z" or "+hh:mm"/"-hh:mm"), or after
// spaces without one. Month, day and time fields take one or two digits and must be
// in range for the calendar.
bool IsTimestamp(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && IsDigit(s[i])) ++i;
  // Exactly four leading digits must come before the first '-', so "12001-12-14" is refused.
  if (i != 4 || !Expect(s, i, '-')) return false;
  const int year = (s[0] - '0') * 1000 + (s[1] - '0') * 100 + (s[2] - '0') * 10 + (s[3] - '0');
  const auto month = Number(s, i);
  if (!month || *month < 1 || *month > 12 || !Expect(s, i, '-')) return false;
  const auto day = Number(s, i);
  if (!day || *day < 1 || *day > DaysIn(*month, year)) return false;
  if (i == s.size()) return true;

  // The 'T' form requires a zone and the space form forbids one; any number of spaces may separate
  // the date from the time.
  const bool zoned = s[i] == 'T' || s[i] == 't';
  if (zoned) {
    ++i;
  } else {
    if (s[i] != ' ') return false;
    while (i < s.size() && s[i] == ' ') ++i;
  }
  const auto hour = Number(s, i);
  if (!hour || *hour > 23 || !Expect(s, i, ':')) return false;
  const auto minute = Number(s, i);
  if (!minute || *minute > 59 || !Expect(s, i, ':')) return false;
  const auto second = Number(s, i);
  if (!second || *second > 59) return false;
  // A fraction is taken only when a digit follows its separator; otherwise the separator stays and
  // fails the end or zone check.
  if (i + 1 < s.size() && (s[i] == '.' || s[i] == ',') && IsDigit(s[i + 1])) {
    i += 2;
    while (i < s.size() && IsDigit(s[i])) ++i;
  }
  if (!zoned) return i == s.size();

  if (i < s.size() && s[i] == 'Z') return i + 1 == s.size();
  const std::string_view zone = s.substr(i);
  // The zone must be exactly ±hh:mm, so "+0500" is refused.
  if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':') return false;
  if (!IsDigit(zone[1]) || !IsDigit(zone[2]) || !IsDigit(zone[4]) || !IsDigit(zone[5])) return false;
  const int zone_hour = (zone[1] - '0') * 10 + (zone[2] - '0');
  const int zone_minute = (zone[4] - '0') * 10 + (zone[5] - '0');
  // An hour of 24 and a minute of 60 are accepted, so "+24:00" passes.
  return zone_hour <= 24 && zone_minute <= 60;
}

}  // namespace

Resolved ResolvePlain(std::string_view text) {
  if (auto word = Word(text)) return *word;
  const char first = text[0];  // not empty: "" is a word
  // Timestamps and integers need a digit or sign first, so a dot-led text can only be a float or
  // text.
  if (first == '.') {
    if (LooksLikeFloat(text)) {
      if (auto f = ParseFloat(text)) return Float(*f);
    }
    return Str();
  }
  if (!IsDigit(first) && first != '+' && first != '-') return Str();

  // Checked on the raw text, so underscores never occur in a timestamp.
  if (IsTimestamp(text)) return Of(Type::kTimestamp, "!!timestamp");
  std::string plain;
  plain.reserve(text.size());
  // Every '_' is dropped, so "1__0_" is 10 and "0x_ff" is 255; "_1" never gets here because its
  // first character already made it text.
  for (char c : text) {
    if (c != '_') plain += c;
  }
  if (auto i = ParseSigned(plain)) {
    Resolved r = Of(Type::kInt, "!!int");
    r.integer = *i;
    return r;
  }
  // Reached for unsigned text from 2^63 to 2^64-1; a signed text fails here because ParseUnsigned
  // rejects '+' and '-', so "-9223372036854775809" goes on to the float check.
  if (auto u = ParseUnsigned(plain)) {
    Resolved r = Of(Type::kInt, "!!int");
    r.big = true;
    r.unsigned_integer = *u;
    return r;
  }
  // Catches integer-looking texts that no base accepts: "0778" fails as octal on its '8' and is
  // then read as the decimal float 778.
  if (LooksLikeFloat(plain)) {
    if (auto f = ParseFloat(plain)) return Float(*f);
  }
  return Str();
}

Resolved Resolve(const Node& scalar) {
  const std::string& tag = scalar.tag;
  // Without a tag, only plain scalars are resolved; quoted and block scalars are always text.
  if (tag.empty()) return scalar.plain ? ResolvePlain(scalar.value) : Str();
  if (tag == "!" || tag == "!!str") return Str();
  if (tag == "!!null" || tag == "!!bool" || tag == "!!int" || tag == "!!float" || tag == "!!timestamp") {
    Resolved r = ResolvePlain(scalar.value);
    // The text must resolve to the tagged type itself, e.g. "!!int '5'" gives int 5.
    if (r.tag == tag) return r;
    if (tag == "!!float" && r.type == Type::kInt) {
      // A !!float takes an integer text and converts it, including a big unsigned value.
      return Float(r.big ? static_cast<double>(r.unsigned_integer) : static_cast<double>(r.integer));
    }
  }
  // Any other tag, and a core tag whose text resolves to something else (such as "!!int five"),
  // keeps that tag as kOther with no value.
  return Of(Type::kOther, tag);
}

}  // namespace conntally::yaml
