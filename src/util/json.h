// JSON strings in their HTML-safe form: text that can be placed inside an HTML page or a
// script element without changing its meaning there.
//
// Inside the quotes " and \ are preceded by a backslash; backspace, form feed, line feed,
// carriage return and tab become \b \f \n \r \t; other control characters below U+0020
// and the characters < > & U+2028 U+2029 become \u and four lower-case hex digits. Every
// other character is kept as it is. The input is read as UTF-8; each byte that is not
// part of a valid sequence (overlong forms, surrogates, code points above U+10FFFF,
// truncated sequences) becomes \ufffd, so the output is always valid UTF-8 JSON.
//
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace conntally::util {

// Appends s as a double-quoted, HTML-safe JSON string to out.
void AppendJsonString(std::string& out, std::string_view s);

}  // namespace conntally::util
