// The text exposition format, version 0.0.4: per family a HELP line (when the family
// has a help text), a TYPE line and one line per sample, each ended by a line feed.
//
// Encoders append to a caller's string and trust their input to be a gathered family
// (valid names, valid UTF-8). Stateless; safe for use from any thread.
#pragma once

#include <cstddef>
#include <string>

#include "prom/model.h"

namespace conntally::prom {

// The shortest decimal text that reads back to the same double: plain notation for
// decimal exponents from -4 to 5 (3, 0.5, 123456.5, 0.0001), exponent notation outside
// (1e+06, 1.234567e+06, 1e-05); NaN, +Inf and -Inf.
void AppendValue(double value, std::string* out);
std::string FormatValue(double value);

// Appends one family:
//   # HELP <name> <help, with \ and line feed escaped>
//   # TYPE <name> <counter|gauge|untyped>
//   <name>{<label>="<value, with \ " and line feed escaped>",...} <value>[ <timestamp ms>]
void EncodeText(const MetricFamily& family, std::string* out);

// EncodeText in pieces: the HELP and TYPE lines, and the lines of samples [begin, end)
// (clamped to the family's samples), so that a large family can be encoded a slice at a
// time.
void EncodeTextHeader(const MetricFamily& family, std::string* out);
void EncodeTextSamples(const MetricFamily& family, std::size_t begin, std::size_t end, std::string* out);

}  // namespace conntally::prom
