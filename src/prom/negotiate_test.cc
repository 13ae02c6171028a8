/*
 * Table tests for content negotiation: the whole Content-Type chosen for various Accept headers, a
 * format that must still be chosen for malformed or very large headers, and the coding chosen for
 * Accept-Encoding headers. Each case prints its header on failure, cut to 80 bytes in the tables
 * that hold large inputs.
 */
#include "prom/negotiate.h"

#include <string>

#include <gtest/gtest.h>

#include "prom/test_media_types.h"

namespace conntally::prom {
namespace {

// The expected media types must match what MediaType returns byte for byte.
constexpr std::string_view kText = "text/plain; version=0.0.4; charset=utf-8";
constexpr std::string_view kProtoText =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=text";
constexpr std::string_view kCompact =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=compact-text";

// This is the protobuf type and proto parameter without an encoding. Cases append "; encoding=..."
// and other parameters to it, and on its own it chooses nothing.
#define PB "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily"

// The groups cover quality order, ranges that choose nothing, escaping taken from the ranges
// walked before the choice, and case, blank and quote handling. In the quoted-parameter case the
// comma and the protobuf range sit inside a quoted value, so only text/plain at 0.5 is seen.
TEST(NegotiateFormatTest, ContentTypeForAccept) {
  static const struct {
    const char* accept;
    std::string_view media_type;
    const char* escaping;
  } cases[] = {
      {"", kText, "underscores"},
      {"application/openmetrics-text; version=1.0.0; escaping=allow-utf-8; q=0.6, "
       "text/plain; version=0.0.4; q=0.3, */*; q=0.1",
       kText, "allow-utf-8"},
      {PB "; encoding=delimited", kDelimited, "underscores"},
      {PB "; encoding=text", kProtoText, "underscores"},
      {PB "; encoding=compact-text", kCompact, "underscores"},
      {"text/plain", kText, "underscores"},
      // Quality order, header order for equal qualities.
      {"text/plain; q=0.5, " PB "; encoding=delimited; q=0.7", kDelimited, "underscores"},
      {PB "; encoding=delimited, text/plain", kDelimited, "underscores"},
      {"text/plain, " PB "; encoding=delimited", kText, "underscores"},
      {PB "; encoding=text; q=0.2, " PB "; encoding=compact-text; q=0.2", kProtoText, "underscores"},
      // Ranges that choose nothing; the walk goes on.
      {"application/openmetrics-text; version=1.0.0", kText, "underscores"},
      {"text/plain; version=0.0.5, " PB "; encoding=delimited", kDelimited, "underscores"},
      {"application/vnd.google.protobuf; proto=other.Message; encoding=delimited", kText, "underscores"},
      {PB, kText, "underscores"},
      {PB "; encoding=json", kText, "underscores"},
      {"*/*", kText, "underscores"},
      {"text/*", kText, "underscores"},
      // Escaping: known schemes only, from ranges walked before the choice.
      {"text/plain; escaping=dots", kText, "dots"},
      {"text/plain; escaping=values", kText, "values"},
      {"text/plain; escaping=underscores", kText, "underscores"},
      {"text/plain; escaping=bogus", kText, "underscores"},
      {"application/openmetrics-text; escaping=values, text/plain; escaping=bogus", kText, "values"},
      {"text/plain, application/openmetrics-text; escaping=dots", kText, "underscores"},
      {"application/json; escaping=dots; q=0.9, application/json; escaping=values; q=0.8", kText, "values"},
      {PB "; encoding=delimited; escaping=allow-utf-8", kDelimited, "allow-utf-8"},
      // Case, spacing and quoting of names and values.
      {"  TEXT/Plain ;  Version = \"0.0.4\" ; Escaping=allow-utf-8 ", kText, "allow-utf-8"},
      {"application/vnd.google.protobuf;proto=\"io.prometheus.client.MetricFamily\";encoding=\"delimited\"",
       kDelimited, "underscores"},
      {"text/plain; q=0.5; x=\"a, " PB "; encoding=delimited; y=\"", kText, "underscores"},
      {"text/plain; escaping=ALLOW-UTF-8", kText, "underscores"},
  };
  for (const auto& c : cases) {
    // The whole Content-Type string is compared, so the format and the escaping are checked
    // together.
    EXPECT_EQ(ContentType(NegotiateFormat(c.accept)), std::string(c.media_type) + "; escaping=" + c.escaping)
        << c.accept;
  }
}

// Every malformed header must still yield a format. "q=1e999" counts as 0, so the protobuf range
// falls below text/plain at 0.9. "q=5" clamps to 1 and ties text/plain, and header order then
// keeps protobuf first. In the NUL case the first value is "text/plain" followed by a NUL byte,
// which matches nothing, so the protobuf range chooses. The long runs of separators check that
// many empty elements and parameters are skipped.
TEST(NegotiateFormatTest, HostileHeadersDecideSomething) {
  static const struct {
    std::string accept;
    Format format;
  } cases[] = {
      {",,,;;;===", Format::kText},
      {";q=1", Format::kText},
      {"/, text/, /plain, *, ;", Format::kText},
      {"text/plain;=x;;q;=;q=", Format::kText},
      {"\"text/plain, " PB "; encoding=delimited\"", Format::kText},          // one quoted element
      {"text/plain; version=\"0.0.5, " PB "; encoding=delimited", Format::kText},  // unterminated quote
      {"text/plain; version=\"\\", Format::kText},
      // Qualities that are not numbers count as 0; out of range ones are clamped.
      {"text/plain; q=abc, " PB "; encoding=delimited; q=0.5", Format::kProtoDelimited},
      {PB "; encoding=delimited; q=1e999, text/plain; q=0.9", Format::kText},
      {PB "; encoding=delimited; q=nan, text/plain; q=0.001", Format::kText},
      {PB "; encoding=delimited; q=inf, text/plain; q=0.001", Format::kText},
      {PB "; encoding=delimited; q=5, text/plain", Format::kProtoDelimited},
      {PB "; encoding=delimited; q=-1, text/plain; q=0.001", Format::kText},
      {PB "; encoding=delimited; q=0x1, text/plain; q=0.001", Format::kText},
      {PB "; encoding=delimited; q= 0.5 , text/plain; q=0.4", Format::kProtoDelimited},
      {std::string("text/plain\0; x", 14) + ", " PB "; encoding=delimited", Format::kProtoDelimited},
      {std::string(100000, ',') + PB "; encoding=delimited", Format::kProtoDelimited},
      {"text/plain" + std::string(50000, ';') + "; version=0.0.5", Format::kText},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NegotiateFormat(c.accept).format, c.format) << c.accept.substr(0, 80);
  }
}

// gzip wins only when gzip itself, not just "*", is rated above identity's best match. "*;q=0.5,
// gzip" gives gzip because 1 > 0.5. A quoted "gzip" element keeps its quotes, since only parameter
// values are unquoted, so it matches nothing. "x-gzip" is not treated as gzip.
TEST(NegotiateEncodingTest, CodingForAcceptEncoding) {
  static const struct {
    std::string header;
    Coding coding;
  } cases[] = {
      {"", Coding::kIdentity},
      {"gzip", Coding::kGzip},
      {"gzip, deflate, br", Coding::kGzip},
      {"deflate, br, gzip", Coding::kGzip},
      {"*", Coding::kIdentity},
      {"br", Coding::kIdentity},
      {"gzip;q=0", Coding::kIdentity},
      {"identity", Coding::kIdentity},
      {"identity;q=0.5, gzip", Coding::kGzip},
      {"gzip;q=0.5, identity", Coding::kIdentity},
      {"identity;q=0, gzip;q=0.1", Coding::kGzip},
      {"identity;q=0, *;q=0", Coding::kIdentity},
      {"*;q=0.5, gzip;q=0.4", Coding::kIdentity},
      {"*;q=0.5, gzip", Coding::kGzip},
      {"gzip;q=0.001", Coding::kGzip},
      {"GZIP", Coding::kGzip},
      {" gzip ; q=0.8 ", Coding::kGzip},
      {"x-gzip", Coding::kIdentity},
      // Hostile input.
      {"gzip;q=abc", Coding::kIdentity},
      {"gzip;q=1e999", Coding::kIdentity},
      {"gzip;q=-3", Coding::kIdentity},
      {"gzip;q=7", Coding::kGzip},
      {",,;,=;q", Coding::kIdentity},
      {";q=1", Coding::kIdentity},
      {"gzip;;;=;q", Coding::kGzip},
      {"\"gzip\"", Coding::kIdentity},
      {std::string(100000, ',') + "gzip", Coding::kGzip},
  };
  for (const auto& c : cases) {
    // Inputs of 100000 bytes check that the negotiation still finds the trailing coding.
    EXPECT_EQ(NegotiateEncoding(c.header), c.coding) << c.header.substr(0, 80);
  }
}

}  // namespace
}  // namespace conntally::prom
