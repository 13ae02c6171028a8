#include "util/quote.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "util/hex.h"
#include "util/utf8.h"

namespace conntally::util {
namespace {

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

    const Utf8Char d = DecodeUtf8(s, i);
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
