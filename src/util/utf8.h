// UTF-8 decoding and encoding, strict: overlong forms, surrogates, code points above
// U+10FFFF and truncated sequences are invalid. Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace conntally::util {

// The code point starting at s[i] and its length in bytes; length 0 when the bytes
// there are not valid UTF-8. Requires i < s.size().
struct Utf8Char {
  char32_t c;
  std::size_t len;
};
Utf8Char DecodeUtf8(std::string_view s, std::size_t i);

// Appends the UTF-8 form of c, a code point that is not a surrogate.
void AppendUtf8(std::string& out, char32_t c);

}  // namespace conntally::util
