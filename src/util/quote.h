// Quoting of text for one-line log output: a double-quoted form in which every byte of
// the input stays recoverable and nothing can break the line or disturb a terminal.
//
// Inside the quotes " and \ are preceded by a backslash; bell, backspace, form feed,
// line feed, carriage return, tab and vertical tab become \a \b \f \n \r \t \v; other
// control characters below 0x80 and every byte that is not part of valid UTF-8 become
// \x and two lower-case hex digits; other characters that are not printable become
// \u and four (above U+FFFF: \U and eight) lower-case hex digits; printable characters,
// non-ASCII ones included, are kept as they are. UTF-8 is decoded strictly: overlong
// forms, surrogates, code points above U+10FFFF and truncated sequences are invalid,
// and decoding resumes at the byte after the first offending one.
//
// Pure functions over immutable tables; safe from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace conntally::util {

// Appends the double-quoted form of s to out.
void AppendQuoted(std::string& out, std::string_view s);

// Whether c is printable: a letter, mark, number, punctuation character or symbol
// (Unicode general categories L, M, N, P, S), or the ASCII space. Other spaces,
// controls, format characters, surrogates, private-use and unassigned code points
// are not printable.
bool IsPrint(char32_t c);

namespace internal {

// An inclusive range of code points.
struct CodePointRange {
  char32_t first;
  char32_t last;
};

// The printable code points as sorted, disjoint, non-adjacent ranges
// (generated into unicode_print_table.cc by scripts/gen_unicode_tables.py).
std::span<const CodePointRange> PrintRanges();

}  // namespace internal
}  // namespace conntally::util
