// Text layout for help output: the width a text takes on a terminal, and word wrapping.
//
// Widths count terminal columns: East Asian wide and fullwidth characters take two,
// combining marks and zero-width characters none, every other character (and every
// byte that is not valid UTF-8) one. Wrapping breaks at spaces and, for text without
// spaces such as Chinese, between wide characters, but never before closing nor after
// opening punctuation. Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace conntally::flags {

// One character of a UTF-8 text: its code point and its length in bytes. A byte that
// does not start a valid sequence (overlong forms and surrogates included) decodes as
// U+FFFD of length 1.
struct Utf8Char {
  char32_t c;
  std::size_t len;
};
Utf8Char DecodeUtf8(std::string_view text, std::size_t pos);

int DisplayWidth(std::string_view text);

// The lines of `text` wrapped to `width` columns (at least one column is assumed). Runs
// of spaces collapse to one; a line feed in the text starts a new line. A piece that
// cannot be broken and is wider than `width` gets a line of its own. An empty text
// gives no lines.
std::vector<std::string> WrapText(std::string_view text, int width);

}  // namespace conntally::flags
