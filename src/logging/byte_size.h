// Byte sizes as written in the configuration: a decimal number, optionally with
// thousands commas and a fraction, followed by an optional unit, such as "10MB",
// "10 mb", "1,024KB", "1.5GiB" or "512".
//
// Units are case-insensitive: b (or none) for bytes; k, m, g, t, p, e (optionally with a
// trailing b) for powers of ten; ki, mi, gi, ti, pi, ei (optionally with a trailing b) for
// powers of two. The product is computed in double precision and cut toward zero.
// Pure function; safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "util/error.h"

namespace conntally::logging {

// The number of bytes `text` stands for. Errors:
//   invalid size number "<number>"          no digits, a lone point or a second point
//   size number "<number>" out of range     the number exceeds double precision
//   unhandled size name: <unit>             the unit (trimmed, lower-cased) is unknown
//   too large: <text>                       the count is 2^64 or more
util::Result<std::uint64_t> ParseByteSize(std::string_view text);

}  // namespace conntally::logging
