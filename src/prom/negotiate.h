// Content negotiation for the exposition: the body format and name-escaping scheme an
// Accept header asks for, and whether an Accept-Encoding header lets the body be
// compressed with gzip.
//
// Pure functions of the header text. Any text is taken: malformed elements and
// parameters are skipped, a quality that is not a number in [0, 1] counts as 0 (or is
// clamped into that range), and no input fails. Safe for use from any thread.
#pragma once

#include <string>
#include <string_view>

namespace conntally::prom {

enum class Format { kText, kProtoDelimited, kProtoText, kProtoCompactText };

// How names that are not classic metric or label names would be rewritten. The registry
// admits classic names only, so the scheme never changes a body; it is announced in the
// Content-Type.
enum class Escaping { kAllowUtf8, kUnderscores, kDots, kValues };

struct ContentFormat {
  Format format = Format::kText;
  Escaping escaping = Escaping::kUnderscores;

  friend bool operator==(const ContentFormat&, const ContentFormat&) = default;
};

// Walks the media ranges by falling quality (equal qualities keep header order): an
// "escaping" parameter of a known scheme sets the scheme; the protobuf type with proto
// io.prometheus.client.MetricFamily and a known "encoding", or text/plain with version
// 0.0.4 or none, picks the format and ends the walk. Without such a range: text.
ContentFormat NegotiateFormat(std::string_view accept);

// "text/plain; version=0.0.4; charset=utf-8" or the protobuf media type with its
// parameters.
std::string_view MediaType(Format format);

// "allow-utf-8", "underscores", "dots" or "values".
std::string_view EscapingName(Escaping escaping);

// The media type followed by "; escaping=" and the scheme's name.
std::string ContentType(const ContentFormat& format);

enum class Coding { kIdentity, kGzip };

// Offers identity, then gzip; the best offer is the first to meet a coding (itself or
// "*") of a higher quality than the best so far. A best quality of 0 means identity.
Coding NegotiateEncoding(std::string_view accept_encoding);

}  // namespace conntally::prom
