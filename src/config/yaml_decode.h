// YAML decoding: the first document of a configuration text laid over a configuration
// record, field by field, by the rules users see.
//
// Keys are matched exactly against the records' YAML keys; unknown keys are ignored.
// Fields absent from the document keep what the record held. A null value ("", "~",
// "null", "Null", "NULL") sets its field to the zero value: empty text, 0, false, zero
// duration, or for "log", "tcp" and a null document the whole record's zero values.
//   text fields      any scalar, as written
//   integer fields   integers, and floats truncated toward zero when they fit 64 bits
//   boolean fields   the YAML 1.1 boolean words only
//   "max_age"        a duration text (168h, 1h30m, 1.5h; no day unit), or an integer or
//                    float count of nanoseconds
// (Scalar typing is in yaml_resolve.h.) A value of the wrong type does not stop the
// decoding: the other fields are still set, and the decoding then fails with
//   yaml: unmarshal errors:
//     line 3: cannot unmarshal !!str `abc` into int
//     line 7: cannot unmarshal !!map into bool
// one line per refused value in document order, the value cut to its first 7 bytes and
// "..." when it is longer than 10 bytes. A document that cannot be parsed fails with the
// parser's error (yaml_document.h), "EOF" when there is none, before any field is set.
//
// Pure functions of their input and target; safe from any thread for distinct targets.
#pragma once

#include <string_view>

#include "config/config.h"
#include "util/error.h"

namespace conntally::config {

util::Status DecodeYaml(std::string_view input, Config& target);
util::Status DecodeYaml(std::string_view input, logging::Config& target);
util::Status DecodeYaml(std::string_view input, TCPConfig& target);

}  // namespace conntally::config
