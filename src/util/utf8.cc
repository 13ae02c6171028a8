/*
 * Decodes one UTF-8 sequence from its lead byte's length and payload bits, a second byte whose
 * allowed range shuts out overlong, surrogate and too-large forms, and six bits per continuation
 * byte; encoding reverses the steps by length class.
 */
#include "util/utf8.h"

namespace conntally::util {

Utf8Char DecodeUtf8(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) return {b0, 1};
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
  // A sequence cut off by the end of s is invalid, so no byte past the end is read.
  if (left < len) return {0, 0};
  const unsigned char b1 = byte(i + 1);
  if (b1 < lo || b1 > hi) return {0, 0};
  // Example: C3 A9 gives c = 0x03, then (0x03 << 6) | 0x29 = 0xE9.
  c = (c << 6) | (b1 & 0x3F);
  for (std::size_t k = 2; k < len; ++k) {
    const unsigned char b = byte(i + k);
    if (b < 0x80 || b > 0xBF) return {0, 0};
    c = (c << 6) | (b & 0x3F);
  }
  return {c, len};
}

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    // Example: U+2C65 becomes E2 B1 A5, its top 4 bits in the lead byte, then two groups of 6
    // bits.
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace conntally::util
