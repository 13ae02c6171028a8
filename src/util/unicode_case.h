// Lower-casing of UTF-8 text by the Unicode simple lower-case mapping: each code point
// becomes at most one other code point ("ÄÖ" -> "äö", the Kelvin sign U+212A -> "k",
// U+0130 -> "i"), without regard to language or context. Bytes that are not valid UTF-8
// are kept as they are.
//
// The mapping is generated into unicode_lower_table.cc by scripts/gen_unicode_tables.py.
// Pure functions over an immutable table; safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace conntally::util {

// The simple lower-case mapping of c; c itself when it has none.
char32_t SimpleLower(char32_t c);

// `text` with every code point replaced by its simple lower-case mapping.
std::string ToLower(std::string_view text);

namespace internal {

// Every stride-th code point from first to last maps to itself plus offset.
struct CaseRun {
  char32_t first;
  char32_t last;
  std::int32_t offset;
  std::uint32_t stride;
};

// Sorted, disjoint runs (generated).
std::span<const CaseRun> LowerRuns();

}  // namespace internal
}  // namespace conntally::util
