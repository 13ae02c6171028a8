/*
 * Turns option text into typed values. ReadInteger and ReadBoolean parse text, and small binding
 * classes implementing Value call a reader (or ParseDuration) and store the result through a
 * pointer to a variable they do not own. ReadInteger strips one sign, checks the syntax with
 * ScanDecimal, converts with std::from_chars and clamps the result to the int64 range.
 * ScanDecimal's magnitude estimate decides whether a conversion out of double range is an overflow
 * error or an underflow to zero. Reader errors are built by NumberError, so each has the form
 * parsing, the quoted text, a colon and the reason.
 */
#include "flags/value.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>
#include <utility>

#include "util/duration_parse.h"
#include "util/quote.h"

namespace conntally::flags {
namespace {

// Builds the shared error form, such as parsing "abc": invalid syntax; ReadBoolean uses it too,
// and the tests show the quoting escapes a newline as \n.
std::unexpected<util::Error> NumberError(std::string_view text, std::string_view why) {
  std::string message = "parsing ";
  util::AppendQuoted(message, text);
  message += ": ";
  message += why;
  return util::Fail(std::move(message));
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Only `a` is folded to lower case, so `b` must already be lower case, as the literals passed in
// this file are; texts of different lengths fail before any byte is compared.
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const char x = (a[i] >= 'A' && a[i] <= 'Z') ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

// Checks the decimal form digits[.digits][e[sign]digits] (at least one mantissa digit)
// and estimates the power of ten of its first significant digit, which tells an overflow
// from an underflow when the number is outside double precision.
bool ScanDecimal(std::string_view s, long long* magnitude) {
  // Example: "123.4e2" gives int_significant 3 and exponent 2, so magnitude 5; "0.005" gives
  // frac_leading_zeros 2 and magnitude -2, which is one above the true power of ten, as for
  // integers; ReadInteger only compares it with zero.
  std::size_t i = 0;
  long long int_significant = 0;  // integer digits from the first non-zero one
  long long frac_leading_zeros = 0;
  bool frac_nonzero_seen = false;
  bool any_digit = false;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    any_digit = true;
    // Leading zeros of the integer part are not counted, so "007" gives 1 and "000" gives 0.
    if (int_significant > 0 || s[i] != '0') ++int_significant;
  }
  if (i < s.size() && s[i] == '.') {
    for (++i; i < s.size() && IsDigit(s[i]); ++i) {
      any_digit = true;
      if (s[i] != '0') frac_nonzero_seen = true;
      // Counts zeros between the point and the first non-zero fraction digit; the count matters
      // only when the integer part had no significant digit.
      if (!frac_nonzero_seen) ++frac_leading_zeros;
    }
  }
  // Refuses an empty text, a lone "." and a text starting with "e", since none has a mantissa
  // digit.
  if (!any_digit) return false;
  long long exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    // An "e" needs at least one digit after its optional sign, so "1e" and "1e+" fail.
    if (i == s.size() || !IsDigit(s[i])) return false;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      // Once the exponent reaches 1e9 further digits are dropped, so it cannot overflow long long;
      // "1e99999999999999999999" keeps a huge positive magnitude rather than wrapping.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (s[i] - '0');  // saturates
    }
    if (negative) exponent = -exponent;
  }
  // Any leftover byte, such as a space, newline, "x" or "_", makes the text invalid.
  if (i != s.size()) return false;
  *magnitude = exponent + (int_significant > 0 ? int_significant : -frac_leading_zeros);
  return true;
}

// Writes the target only after ReadInteger succeeds, so a refused text leaves the variable as it
// was.
class IntegerBinding : public Value {
 public:
  explicit IntegerBinding(std::int64_t* target) : target_(target) {}
  util::Status Set(std::string_view text) override {
    auto v = ReadInteger(text);
    if (!v) return std::unexpected(std::move(v.error()));
    *target_ = *v;
    return {};
  }
  void Clear() override { *target_ = 0; }

 private:
  std::int64_t* target_;
};

// Accepts every text, the empty one included, so Set never fails.
class TextBinding : public Value {
 public:
  explicit TextBinding(std::string* target) : target_(target) {}
  util::Status Set(std::string_view text) override {
    target_->assign(text);
    return {};
  }
  void Clear() override { target_->clear(); }
  bool IsText() const override { return true; }

 private:
  std::string* target_;
};

class BooleanBinding : public Value {
 public:
  explicit BooleanBinding(bool* target) : target_(target) {}
  util::Status Set(std::string_view text) override {
    auto v = ReadBoolean(text);
    if (!v) return std::unexpected(std::move(v.error()));
    *target_ = *v;
    return {};
  }
  void Clear() override { *target_ = false; }
  bool IsBoolean() const override { return true; }

 private:
  bool* target_;
};

// Parses like BooleanBinding; release stores let a thread that loads with acquire order also see
// writes made before the store.
class AtomicBooleanBinding : public Value {
 public:
  explicit AtomicBooleanBinding(std::atomic<bool>* target) : target_(target) {}
  util::Status Set(std::string_view text) override {
    auto v = ReadBoolean(text);
    if (!v) return std::unexpected(std::move(v.error()));
    target_->store(*v, std::memory_order_release);
    return {};
  }
  void Clear() override { target_->store(false, std::memory_order_release); }
  bool IsBoolean() const override { return true; }

 private:
  std::atomic<bool>* target_;
};

// Duration syntax and its error messages come entirely from util::ParseDuration.
class DurationBinding : public Value {
 public:
  explicit DurationBinding(std::chrono::nanoseconds* target) : target_(target) {}
  util::Status Set(std::string_view text) override {
    auto v = util::ParseDuration(text);
    if (!v) return std::unexpected(std::move(v.error()));
    *target_ = *v;
    return {};
  }
  void Clear() override { *target_ = std::chrono::nanoseconds(0); }

 private:
  std::chrono::nanoseconds* target_;
};

}  // namespace

util::Result<std::int64_t> ReadInteger(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  // Only one sign is stripped, so ScanDecimal and from_chars see an unsigned number; a second
  // sign, as in "--1", then fails ScanDecimal.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }

  double d;
  if (EqualsIgnoringCase(s, "inf") || EqualsIgnoringCase(s, "infinity")) {
    d = std::numeric_limits<double>::infinity();
  } else if (EqualsIgnoringCase(s, "nan")) {
    return 0;
  } else {
    long long magnitude = 0;
    // ScanDecimal runs first because from_chars also accepts forms this reader refuses, such as
    // "nan(1)", and because its magnitude is needed if the conversion falls out of range.
    if (!ScanDecimal(s, &magnitude)) return NumberError(text, "invalid syntax");
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d, std::chars_format::general);
    if (ec == std::errc::result_out_of_range) {
      // Example: "1e400" has magnitude 401 and is an error, while "1e-400" has magnitude -399 and
      // becomes 0.
      if (magnitude > 0) return NumberError(text, "value out of range");
      d = 0;  // below the smallest double: zero
    } else if (ec != std::errc() || end != s.data() + s.size()) {
      return NumberError(text, "invalid syntax");
    }
  }
  // Negating before clamping sends "-1e300" and "-inf" to the minimum.
  if (negative) d = -d;

  // 2^63 is exact as a double; every double below it in magnitude truncates into range.
  constexpr double kLimit = 9223372036854775808.0;
  // The cast below is only defined inside the range; "9223372036854775807" rounds to the double
  // 2^63 and so returns the maximum here.
  if (d >= kLimit) return std::numeric_limits<std::int64_t>::max();
  if (d <= -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);  // truncates toward zero
}

util::Result<bool> ReadBoolean(std::string_view text) {
  // Matching is exact and case-sensitive over these spellings, so "tRUE", "yes" and " true" are
  // refused.
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "true", "True", "TRUE"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "false", "False", "FALSE"};
  for (std::string_view t : kTrue) {
    if (text == t) return true;
  }
  for (std::string_view f : kFalse) {
    if (text == f) return false;
  }
  return NumberError(text, "invalid syntax");
}

// Each factory stores the pointer, not the value, so the variable must outlive the returned Value.
std::unique_ptr<Value> IntegerValue(std::int64_t* target) { return std::make_unique<IntegerBinding>(target); }
std::unique_ptr<Value> TextValue(std::string* target) { return std::make_unique<TextBinding>(target); }
std::unique_ptr<Value> BooleanValue(bool* target) { return std::make_unique<BooleanBinding>(target); }
std::unique_ptr<Value> BooleanValue(std::atomic<bool>* target) {
  return std::make_unique<AtomicBooleanBinding>(target);
}
std::unique_ptr<Value> DurationValue(std::chrono::nanoseconds* target) {
  return std::make_unique<DurationBinding>(target);
}

}  // namespace conntally::flags
