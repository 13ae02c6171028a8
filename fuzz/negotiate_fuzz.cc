// Fuzz target: arbitrary bytes as the Accept and the Accept-Encoding header of a scrape.
//
// Negotiation takes any text. The choice must be one of the known formats and schemes,
// its Content-Type must negotiate back to itself, a header that never mentions protobuf,
// escaping or gzip (nor "*") must get the defaults, and leading blanks change nothing.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "prom/negotiate.h"

namespace {

using namespace conntally::prom;

bool Mentions(const std::string& lower_text, std::string_view word) {
  return lower_text.find(word) != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view header(reinterpret_cast<const char*>(data), size);
  std::string lower(header);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

  const ContentFormat format = NegotiateFormat(header);
  FUZZ_CHECK(static_cast<int>(format.format) >= 0 && static_cast<int>(format.format) <= 3);
  FUZZ_CHECK(static_cast<int>(format.escaping) >= 0 && static_cast<int>(format.escaping) <= 3);
  const std::string content_type = ContentType(format);
  FUZZ_CHECK(content_type.starts_with("text/plain; version=0.0.4; charset=utf-8; escaping=") ||
             content_type.starts_with("application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
                                      "encoding="));
  FUZZ_CHECK(NegotiateFormat(content_type) == format);
  if (!Mentions(lower, "protobuf")) FUZZ_CHECK(format.format == Format::kText);
  if (!Mentions(lower, "escaping")) FUZZ_CHECK(format.escaping == Escaping::kUnderscores);
  FUZZ_CHECK(NegotiateFormat(" \t" + std::string(header)) == format);

  const Coding coding = NegotiateEncoding(header);
  FUZZ_CHECK(coding == Coding::kIdentity || coding == Coding::kGzip);
  if (!Mentions(lower, "gzip") && !Mentions(lower, "*")) FUZZ_CHECK(coding == Coding::kIdentity);
  FUZZ_CHECK(NegotiateEncoding(" \t" + std::string(header)) == coding);
  return 0;
}
