// YAML scalar resolution: the type and value a scalar of the configuration file stands
// for, by the YAML 1.1 rules the file is read with.
//
// A quoted or block scalar, and one tagged "!" or "!!str", is text. A plain, untagged
// scalar is, in this order of checks:
//   null       "", "~", "null", "Null", "NULL"
//   bool       y Y yes Yes YES true True TRUE on On ON / n N no No NO false False FALSE
//              off Off OFF
//   float      .inf .Inf .INF (also with a sign), .nan .NaN .NAN
//   timestamp  2001-12-14, 2001-12-14 21:59:43.10, 2001-12-14T21:59:43.10-05:00 and the
//              like, when the date and time are valid
//   int        an optional sign, then decimal digits, or 0x / 0o / 0b and digits of that
//              base, or a leading 0 and octal digits; "_" anywhere after the first
//              character is ignored. Values above the signed 64-bit range up to 2^64-1
//              are still integers (`big`); larger ones are read as floats.
//   float      [-+]?(.D+|D+(.D*)?)([eE][-+]?D+)? with "_" ignored, unless it overflows
//   text       anything else
// Only scalars that begin with a sign, a digit or a dot can be numbers or timestamps.
// A scalar with another explicit tag keeps that tag; it has a value only when its text
// resolves to the tagged type (a !!float also takes an integer).
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace conntally::yaml {

struct Node;

struct Resolved {
  enum class Type { kNull, kBool, kInt, kFloat, kTimestamp, kStr, kOther };

  Type type = Type::kStr;
  // The short tag that type errors name: "!!null", "!!bool", "!!int", "!!float",
  // "!!timestamp", "!!str", or the scalar's own explicit tag.
  std::string tag;
  bool boolean = false;
  std::int64_t integer = 0;  // kInt when !big
  bool big = false;          // kInt above the signed 64-bit range, held in `unsigned_integer`
  std::uint64_t unsigned_integer = 0;
  double floating = 0;       // kFloat
};

// Resolution of a plain, untagged scalar text.
Resolved ResolvePlain(std::string_view text);

// Resolution of a scalar node, honouring its style and explicit tag.
Resolved Resolve(const Node& scalar);

}  // namespace conntally::yaml
