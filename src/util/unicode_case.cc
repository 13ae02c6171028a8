/*
 * Maps a code point to lower case by binary search over the generated runs, and UTF-8 text by
 * decoding, mapping and re-encoding each code point, copying bytes that do not decode one at a
 * time.
 */
#include "util/unicode_case.h"

#include <algorithm>

#include "util/utf8.h"

namespace conntally::util {

char32_t SimpleLower(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
  const auto runs = internal::LowerRuns();
  // The first run that ends at or after c.
  const auto it =
      std::partition_point(runs.begin(), runs.end(), [c](const internal::CaseRun& r) { return r.last < c; });
  // A hit needs c inside the run and on its stride: with stride 2, first+2 maps but first+1 is
  // left as it is.
  if (it == runs.end() || it->first > c || (c - it->first) % it->stride != 0) return c;
  return static_cast<char32_t>(static_cast<std::int32_t>(c) + it->offset);
}

std::string ToLower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Char d = DecodeUtf8(text, i);
    if (d.len == 0) {
      out += text[i++];
      continue;
    }
    AppendUtf8(out, SimpleLower(d.c));
    i += d.len;
  }
  return out;
}

}  // namespace conntally::util
