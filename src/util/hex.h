// The lower-case hexadecimal digits, indexed by the value of a four-bit group: the one
// table that every escape writer of this library reads.
#pragma once

namespace conntally::util {

inline constexpr char kHex[] = "0123456789abcdef";

}  // namespace conntally::util
