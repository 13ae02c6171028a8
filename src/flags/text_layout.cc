/*
 * Measures and wraps UTF-8 text for terminal output. DecodeUtf8 yields one code point at a time,
 * and CharWidth maps it to zero, one or two columns using the range tables; DisplayWidth sums
 * these. WrapText splits the text into paragraphs at line feeds and into words at spaces, cuts
 * each word into pieces with SplitWord where a wide character allows a break, and fills lines
 * greedily with those pieces.
 */
#include "flags/text_layout.h"

#include <algorithm>
#include <cstddef>

namespace conntally::flags {
namespace {

// Inclusive on both ends.
struct Range {
  char32_t first;
  char32_t last;
};

// Code points counted as zero columns.
constexpr Range kZeroWidth[] = {
    {0x0300, 0x036F}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x200B, 0x200F}, {0x2060, 0x2064},
    {0x20D0, 0x20FF}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF},
};

// Code points counted as two columns; IsWide consults only this table.
constexpr Range kWide[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x2E80, 0x303E},   {0x3041, 0x33FF},
    {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},   {0xA960, 0xA97F},   {0xAC00, 0xD7A3},
    {0xF900, 0xFAFF},   {0xFE10, 0xFE19},   {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},
    {0x1F300, 0x1F64F}, {0x1F900, 0x1F9FF}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};

// Punctuation that must not begin a line, and punctuation that must not end one.
constexpr char32_t kClosing[] = {
    U'，', U'。', U'、', U'；', U'：', U'！', U'？', U'）', U'」', U'』', U'】', U'〕', U'〉', U'》', U'〗',
    U'］', U'｝', U'…',  U'ー', U'．', U',',  U'.',  U';',  U':',  U'!',  U'?',  U')',  U']',  U'}',  U'%',
};
// Checked against the character before a possible break.
constexpr char32_t kOpening[] = {
    U'（', U'「', U'『', U'【', U'〔', U'〈', U'《', U'〖', U'［', U'｛', U'(', U'[', U'{',
};

template <std::size_t N>
bool InRanges(const Range (&ranges)[N], char32_t c) {
  return std::any_of(std::begin(ranges), std::end(ranges), [c](const Range& r) { return c >= r.first && c <= r.last; });
}

template <std::size_t N>
bool OneOf(const char32_t (&set)[N], char32_t c) {
  return std::find(std::begin(set), std::end(set), c) != std::end(set);
}

int CharWidth(char32_t c) {
  // No range in either table starts below 0x300, so this shortcut gives the same answer as the
  // scans. U+FFFD from invalid bytes is in neither table, so it counts as one column.
  if (c < 0x300) return 1;
  if (InRanges(kZeroWidth, c)) return 0;
  return InRanges(kWide, c) ? 2 : 1;
}

// 0x1100 is the lowest start in kWide, so the scan is skipped for everything below it.
bool IsWide(char32_t c) { return c >= 0x1100 && InRanges(kWide, c); }

// A view into the caller's word, together with its width in columns; it is valid only while that
// word's storage lives.
struct Piece {
  std::string_view text;
  int width;
};

// A word (no spaces) cut where a line may break inside it.
std::vector<Piece> SplitWord(std::string_view word) {
  std::vector<Piece> pieces;
  std::size_t start = 0;
  int width = 0;
  char32_t prev = 0;
  for (std::size_t i = 0; i < word.size();) {
    const Utf8Char ch = DecodeUtf8(word, i);
    // A break goes before ch when either neighbour is wide, unless ch is closing punctuation or
    // prev is opening punctuation. For "时间（秒）" the pieces are "时", "间" and "（秒）": no break after
    // the opening bracket, and none before the closing one.
    if (i > start && (IsWide(prev) || IsWide(ch.c)) && !OneOf(kClosing, ch.c) && !OneOf(kOpening, prev)) {
      pieces.push_back({word.substr(start, i - start), width});
      start = i;
      width = 0;
    }
    width += CharWidth(ch.c);
    prev = ch.c;
    i += ch.len;
  }
  // A word made only of narrow characters becomes a single piece.
  if (start < word.size()) pieces.push_back({word.substr(start), width});
  return pieces;
}

}  // namespace

// The lead byte fixes the length, the payload bits and the smallest code point allowed for that
// length. Each continuation byte shifts in six more bits, so a three-byte form carries 4+6+6 bits.
// On any failure the result has length 1, so the caller steps one byte and decodes the rest
// separately: a cut-off two-byte sequence counts as two columns. The caller must pass i <
// s.size().
Utf8Char DecodeUtf8(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = b(i);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len;
  char32_t c;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, c = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, c = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    return {0xFFFD, 1};
  }
  if (i + len > s.size()) return {0xFFFD, 1};
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return {0xFFFD, 1};
    c = (c << 6) | (b(i + k) & 0x3F);
  }
  // Rejects overlong forms (below min), values past U+10FFFF that an F4 lead can still produce,
  // and surrogates.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return {0xFFFD, 1};
  return {c, len};
}

int DisplayWidth(std::string_view text) {
  int width = 0;
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Char ch = DecodeUtf8(text, i);
    width += CharWidth(ch.c);
    i += ch.len;
  }
  return width;
}

// A piece is put on a new line only when the current line is not empty, so an unbreakable piece
// wider than the width stands alone and overflows. Inside a word, pieces join without a space;
// only a word's first piece pays the one-column separator. For "a b c" at width 3, "b" fits
// (1+1+1=3), while "c" would need 5 and starts a new line.
std::vector<std::string> WrapText(std::string_view text, int width) {
  width = std::max(width, 1);
  std::vector<std::string> lines;
  if (text.empty()) return lines;
  while (true) {
    const std::size_t eol = text.find('\n');
    const std::string_view paragraph = text.substr(0, eol);
    std::string line;
    int line_width = 0;
    std::size_t pos = 0;
    while (pos < paragraph.size()) {
      if (paragraph[pos] == ' ') {
        ++pos;
        continue;
      }
      std::size_t end = paragraph.find(' ', pos);
      if (end == std::string_view::npos) end = paragraph.size();
      bool first_piece = true;
      for (const Piece& piece : SplitWord(paragraph.substr(pos, end - pos))) {
        int sep = (first_piece && !line.empty()) ? 1 : 0;
        if (!line.empty() && line_width + sep + piece.width > width) {
          lines.push_back(std::move(line));
          line.clear();
          line_width = 0;
          sep = 0;
        }
        if (sep != 0) line += ' ';
        line += piece.text;
        line_width += sep + piece.width;
        first_piece = false;
      }
      pos = end;
    }
    // Pushed even when empty, so "\n" gives two empty lines and a paragraph of spaces gives one.
    lines.push_back(std::move(line));
    if (eol == std::string_view::npos) break;
    text.remove_prefix(eol + 1);
  }
  return lines;
}

}  // namespace conntally::flags
