#include "util/quote.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace conntally::util {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// The code point starting at s[i] and its length in bytes, or length 0 when the bytes
// there are not valid UTF-8.
struct Decoded {
  char32_t c;
  std::size_t len;
};

Decoded DecodeUtf8(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  const std::size_t left = s.size() - i;
  // Bounds of the second byte; later continuation bytes are always 0x80..0xBF.
  unsigned char lo = 0x80, hi = 0xBF;
  std::size_t len;
  char32_t c;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    c = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    c = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return {0, 0};  // continuation byte, overlong lead C0/C1, or F5..FF
  }
  if (left < len) return {0, 0};
  const unsigned char b1 = byte(i + 1);
  if (b1 < lo || b1 > hi) return {0, 0};
  c = (c << 6) | (b1 & 0x3F);
  for (std::size_t k = 2; k < len; ++k) {
    const unsigned char b = byte(i + k);
    if (b < 0x80 || b > 0xBF) return {0, 0};
    c = (c << 6) | (b & 0x3F);
  }
  return {c, len};
}

void AppendHex(std::string& out, const char* prefix, std::uint32_t v, int digits) {
  out += prefix;
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

// Printable ASCII that stands for itself inside the quotes.
bool IsPlainAscii(unsigned char b) { return b >= 0x20 && b < 0x7F && b != '"' && b != '\\'; }

}  // namespace

bool IsPrint(char32_t c) {
  if (c < 0x80) return c >= 0x20 && c < 0x7F;
  const auto ranges = internal::PrintRanges();
  // The first range that ends at or after c; c is printable when that range starts at or before it.
  const auto it = std::partition_point(ranges.begin(), ranges.end(),
                                       [c](const internal::CodePointRange& r) { return r.last < c; });
  return it != ranges.end() && it->first <= c;
}

void AppendQuoted(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    // Runs of plain ASCII are copied whole.
    std::size_t j = i;
    while (j < s.size() && IsPlainAscii(static_cast<unsigned char>(s[j]))) ++j;
    out.append(s, i, j - i);
    i = j;
    if (i == s.size()) break;

    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default: AppendHex(out, "\\x", b, 2); break;  // other controls and DEL
      }
      continue;
    }

    const Decoded d = DecodeUtf8(s, i);
    if (d.len == 0) {
      AppendHex(out, "\\x", b, 2);
      ++i;
    } else if (IsPrint(d.c)) {
      out.append(s, i, d.len);
      i += d.len;
    } else {
      if (d.c < 0x10000) {
        AppendHex(out, "\\u", d.c, 4);
      } else {
        AppendHex(out, "\\U", d.c, 8);
      }
      i += d.len;
    }
  }
  out += '"';
}

}  // namespace conntally::util
