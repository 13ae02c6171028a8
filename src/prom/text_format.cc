#include "prom/text_format.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace conntally::prom {

namespace {

template <typename Int>
void AppendInt(Int value, std::string* out) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out->append(buf, r.ptr);
}

// Appends text with `\` and line feed escaped, and `"` too when `quote` is set.
void AppendEscaped(std::string_view text, bool quote, std::string* out) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '\\' && c != '\n' && (c != '"' || !quote)) continue;
    out->append(text.data() + start, i - start);
    out->append(c == '\\' ? "\\\\" : c == '\n' ? "\\n" : "\\\"");
    start = i + 1;
  }
  out->append(text.data() + start, text.size() - start);
}

}  // namespace

void AppendValue(double value, std::string* out) {
  if (std::isnan(value)) {
    out->append("NaN");
    return;
  }
  if (std::isinf(value)) {
    out->append(value > 0 ? "+Inf" : "-Inf");
    return;
  }
  // Whole numbers of the plain range, the common case, skip the digit search.
  if (value == std::trunc(value) && std::fabs(value) < 1e6 && !(value == 0 && std::signbit(value))) {
    AppendInt(static_cast<std::int64_t>(value), out);
    return;
  }
  // The shortest round-trip digits, as [-]d[.ddd]e(+|-)XX.
  char sci[32];
  const auto r = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  const std::string_view text(sci, static_cast<std::size_t>(r.ptr - sci));
  const std::size_t e = text.find('e');
  int exponent = 0;
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), exponent);
  if (exponent < -4 || exponent >= 6) {
    out->append(text);
    return;
  }
  std::string_view mantissa = text.substr(0, e);
  if (mantissa.front() == '-') {
    out->push_back('-');
    mantissa.remove_prefix(1);
  }
  char digits[24];
  std::size_t n = 0;
  for (char c : mantissa) {
    if (c != '.') digits[n++] = c;
  }
  const int point = exponent + 1;  // digits before the decimal point
  if (point <= 0) {
    out->append("0.");
    out->append(static_cast<std::size_t>(-point), '0');
    out->append(digits, n);
  } else if (static_cast<std::size_t>(point) >= n) {
    out->append(digits, n);
    out->append(static_cast<std::size_t>(point) - n, '0');
  } else {
    out->append(digits, static_cast<std::size_t>(point));
    out->push_back('.');
    out->append(digits + point, n - static_cast<std::size_t>(point));
  }
}

std::string FormatValue(double value) {
  std::string out;
  AppendValue(value, &out);
  return out;
}

void EncodeText(const MetricFamily& family, std::string* out) {
  // One allocation for the common case, where nothing needs escaping.
  std::size_t size = 2 * family.name.size() + family.help.size() + 32;
  for (const Sample& sample : family.samples) {
    size += family.name.size() + 32;
    for (const LabelPair& label : sample.labels) size += label.name.size() + label.value.size() + 4;
  }
  out->reserve(out->size() + size);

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
  for (const Sample& sample : family.samples) {
    out->append(family.name);
    if (!sample.labels.empty()) {
      out->push_back('{');
      bool first = true;
      for (const LabelPair& label : sample.labels) {
        if (!first) out->push_back(',');
        first = false;
        out->append(label.name);
        out->append("=\"");
        AppendEscaped(label.value, true, out);
        out->push_back('"');
      }
      out->push_back('}');
    }
    out->push_back(' ');
    AppendValue(sample.value, out);
    if (sample.timestamp_ms) {
      out->push_back(' ');
      AppendInt(*sample.timestamp_ms, out);
    }
    out->push_back('\n');
  }
}

}  // namespace conntally::prom
