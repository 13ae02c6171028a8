/*
 * Writes a string as an HTML-safe JSON literal, walking the input byte by byte. ASCII bytes go
 * through a switch of escapes. Each other byte starts a UTF-8 check that either copies a whole
 * valid sequence or writes one replacement escape and moves on one byte.
 */
#include "util/json.h"

#include <cstddef>

#include "util/hex.h"

namespace conntally::util {
namespace {

void AppendUnicodeEscape(std::string& out, char32_t c) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(c >> shift) & 0xf];
}

bool IsContinuation(unsigned char b) { return (b & 0xc0) == 0x80; }

// The length of the valid UTF-8 sequence at the start of s, or 0 when its first byte does
// not begin one. Only called for bytes of 0x80 and above.
std::size_t ValidSequenceLength(std::string_view s, char32_t& c) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t n;
  char32_t min;
  // Lead bytes 0xc0 and 0xc1 are left out because they can only start overlong two-byte forms.
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    n = 2, min = 0x80, c = b0 & 0x1f;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    n = 3, min = 0x800, c = b0 & 0x0f;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    n = 4, min = 0x10000, c = b0 & 0x07;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (!IsContinuation(b)) return 0;
    c = (c << 6) | (b & 0x3f);
  }
  // Rejects overlong values, code points past U+10FFFF, and surrogates.
  if (c < min || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) return 0;
  return n;
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<':
        case '>':
        case '&': AppendUnicodeEscape(out, b); break;
        default:
          if (b < 0x20) {
            AppendUnicodeEscape(out, b);
          } else {
            out += static_cast<char>(b);
          }
      }
      ++i;
      continue;
    }
    char32_t c = 0;
    const std::size_t n = ValidSequenceLength(s.substr(i), c);
    if (n == 0) {
      AppendUnicodeEscape(out, 0xfffd);
      // Only the bad lead byte is consumed, so a valid sequence right after it is still decoded.
      ++i;
    } else if (c == 0x2028 || c == 0x2029) {
      AppendUnicodeEscape(out, c);
      i += n;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  out += '"';
}

}  // namespace conntally::util
