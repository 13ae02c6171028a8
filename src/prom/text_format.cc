/*
 * Writes the text exposition. Label values and help are escaped, and doubles are printed as the
 * shortest decimal that reads back exactly. EncodeTextSamples first computes an upper bound on the
 * bytes a slice of samples can take, grows the output once with resize_and_overwrite, and writes
 * the lines through raw-pointer helpers (Put, PutEscapedValue, PutValue) that never check bounds.
 * Correctness rests on that bound covering every byte written; the returned length then trims the
 * unused room.
 */
#include "prom/text_format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

namespace conntally::prom {

namespace {

// Appends text with `\` and line feed escaped, and `"` too when `quote` is set.
void AppendEscaped(std::string_view text, bool quote, std::string* out) {
  // start marks the first byte not yet copied, so runs of plain characters go out in one append.
  // For example, "a\nb" is written as "a", then "\\n", then "b".
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Quotes are escaped only when quote is set; the HELP line calls with false.
    if (c != '\\' && c != '\n' && (c != '"' || !quote)) continue;
    out->append(text.data() + start, i - start);
    out->append(c == '\\' ? "\\\\" : c == '\n' ? "\\n" : "\\\"");
    start = i + 1;
  }
  out->append(text.data() + start, text.size() - start);
}

// The longest text PutValue writes: a sign, 17 significant digits, a point and "e-308",
// or a sign, "0.000" and 17 digits.
constexpr std::size_t kMaxValueText = 32;

// Writes the value's text at p; returns its end.
char* PutValue(double value, char* p) {
  if (std::isnan(value)) return std::copy_n("NaN", 3, p);
  if (std::isinf(value)) return std::copy_n(value > 0 ? "+Inf" : "-Inf", 4, p);
  // Whole numbers of the plain range, the common case, skip the digit search.
  if (value == std::trunc(value) && std::fabs(value) < 1e6 && !(value == 0 && std::signbit(value))) {
    return std::to_chars(p, p + kMaxValueText, static_cast<std::int64_t>(value)).ptr;
  }
  // The shortest round-trip digits, as [-]d[.ddd]e(+|-)XX.
  char sci[32];
  // Without a precision, to_chars gives the shortest round-trip digits, for example 1234567 →
  // "1.234567e+06".
  const auto r = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  const std::string_view text(sci, static_cast<std::size_t>(r.ptr - sci));
  const std::size_t e = text.find('e');
  int exponent = 0;
  // The '+' is skipped before parsing the exponent.
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), exponent);
  // Exponents outside -4..5 keep the scientific text as it is, for example 1e-05 or 1e+06.
  if (exponent < -4 || exponent >= 6) return std::copy(text.begin(), text.end(), p);
  std::string_view mantissa = text.substr(0, e);
  if (mantissa.front() == '-') {
    *p++ = '-';
    mantissa.remove_prefix(1);
  }
  // At most 17 significant digits, so 24 bytes are enough.
  char digits[24];
  std::size_t n = 0;
  for (char c : mantissa) {
    if (c != '.') digits[n++] = c;
  }
  // Example: 123456.5 gives "1.234565e+05", digits 1234565, n=7 and point=6, so the output is
  // "123456", ".", "5". For 0.00012345 the text is "1.2345e-04" and point=-3, so the output is
  // "0." followed by "000" and "12345".
  const int point = exponent + 1;  // digits before the decimal point
  if (point <= 0) {
    p = std::copy_n("0.", 2, p);
    p = std::fill_n(p, -point, '0');
    return std::copy_n(digits, n, p);
  }
  // Reached by -0: the text "-0e+00" gives digits "0", n=1 and point=1, so the output is "-0" with
  // no padding.
  if (static_cast<std::size_t>(point) >= n) {
    p = std::copy_n(digits, n, p);
    return std::fill_n(p, static_cast<std::size_t>(point) - n, '0');
  }
  p = std::copy_n(digits, point, p);
  *p++ = '.';
  return std::copy(digits + point, digits + n, p);
}

// Writes a label value with `\`, `"` and line feed escaped; returns its end.
char* PutEscapedValue(std::string_view text, char* p) {
  for (const char c : text) {
    if (c == '\\' || c == '"' || c == '\n') {
      *p++ = '\\';
      *p++ = c == '\n' ? 'n' : c;
    } else {
      *p++ = c;
    }
  }
  return p;
}

// Writes without a bounds check; the caller must already have made room.
char* Put(std::string_view text, char* p) {
  std::memcpy(p, text.data(), text.size());
  return p + text.size();
}

}  // namespace

void AppendValue(double value, std::string* out) {
  char text[kMaxValueText];
  out->append(text, PutValue(value, text));
}

std::string FormatValue(double value) {
  std::string out;
  AppendValue(value, &out);
  return out;
}

void EncodeTextHeader(const MetricFamily& family, std::string* out) {
  // The HELP line is left out for an empty help text, while the TYPE line is always written.
  if (!family.help.empty()) {
    out->append("# HELP ");
    out->append(family.name);
    out->push_back(' ');
    AppendEscaped(family.help, false, out);
    out->push_back('\n');
  }
  out->append("# TYPE ");
  out->append(family.name);
  out->push_back(' ');
  out->append(TypeName(family.type));
  out->push_back('\n');
}

void EncodeText(const MetricFamily& family, std::string* out) {
  EncodeTextHeader(family, out);
  EncodeTextSamples(family, 0, family.samples.size(), out);
}

void EncodeTextSamples(const MetricFamily& family, std::size_t begin, std::size_t end, std::string* out) {
  // Clamping makes a range past the end, or an empty one, write nothing.
  end = std::min(end, family.samples.size());
  if (begin >= end) return;
  const std::span<const Sample> samples(family.samples.data() + begin, end - begin);
  // The sample lines go straight into room made for the longest they can be: escaping at
  // most doubles a label value.
  std::vector<std::size_t> names_size(family.LabelSetCount());
  for (std::uint32_t set = 0; set < names_size.size(); ++set) {
    // The 4 covers the comma, '=' and two quotes. The first label writes '{' in its comma's place.
    for (const std::string& name : family.LabelNames(set)) names_size[set] += name.size() + 4;  // ,="
  }
  std::size_t value_bytes = 0;
  // The whole family can use the precomputed total, while a slice sums only its own label values.
  if (samples.size() == family.samples.size()) {
    value_bytes = family.LabelValueBytes();
  } else {
    for (const Sample& sample : samples) {
      for (std::size_t i = 0, n = family.LabelCount(sample); i < n; ++i) value_bytes += family.Label(sample, i).value.size();
    }
  }
  // Escaping turns each escaped byte into two, so twice the value bytes bounds the escaped text.
  std::size_t most = 2 * value_bytes;
  for (const Sample& sample : samples) {
    // Two value-sized slots cover the value and the timestamp. The 4 covers the closing brace, two
    // spaces and the line feed.
    most += family.name.size() + names_size[sample.label_set] + 2 * kMaxValueText + 4;  // {} ' ' ' ' \n
  }
  const std::size_t start = out->size();
  // The lambda returns the bytes actually written, which shrinks the string from the bound to the
  // true length.
  out->resize_and_overwrite(start + most, [&](char* buffer, std::size_t) {
    char* p = buffer + start;
    for (const Sample& sample : samples) {
      p = Put(family.name, p);
      const std::size_t labels = family.LabelCount(sample);
      for (std::size_t i = 0; i < labels; ++i) {
        const LabelPair label = family.Label(sample, i);
        *p++ = i == 0 ? '{' : ',';
        p = Put(label.name, p);
        *p++ = '=';
        *p++ = '"';
        p = PutEscapedValue(label.value, p);
        *p++ = '"';
      }
      if (labels > 0) *p++ = '}';
      *p++ = ' ';
      p = PutValue(sample.value, p);
      if (sample.timestamp_ms) {
        *p++ = ' ';
        p = std::to_chars(p, p + kMaxValueText, *sample.timestamp_ms).ptr;
      }
      *p++ = '\n';
    }
    return static_cast<std::size_t>(p - buffer);
  });
}

}  // namespace conntally::prom
