// Fuzz target: arbitrary bytes as the quantities the daemon reads from its configuration
// and command line: a byte size (log file size), a duration (rate-limit interval) and an
// integer option value.
//
// Each reading that succeeds must survive a round trip: the number written back in its
// plain form reads as the same value, the byte size in any letter case and with a "B",
// the duration through the text the daemon prints for it, and a sign put in front of an
// unsigned duration or integer gives that value or its negation.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "check.h"
#include "flags/value.h"
#include "logging/byte_size.h"
#include "util/duration.h"
#include "util/duration_parse.h"

namespace {

using namespace conntally;

void CheckByteSize(std::string_view text) {
  const auto size = logging::ParseByteSize(text);
  std::string upper(text);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  const auto upper_size = logging::ParseByteSize(upper);
  FUZZ_CHECK(size.has_value() == upper_size.has_value());
  if (!size) return;
  FUZZ_CHECK(*upper_size == *size);
  FUZZ_CHECK(logging::ParseByteSize(std::to_string(*size)) == *size);
  FUZZ_CHECK(logging::ParseByteSize(std::to_string(*size) + "B") == *size);
}

void CheckDuration(std::string_view text) {
  const auto d = util::ParseDuration(text);
  if (!d) return;
  const std::string printed = util::DurationText(*d);
  const auto again = util::ParseDuration(printed);
  FUZZ_CHECK(again.has_value() && *again == *d);
  if (!text.empty() && text[0] != '+' && text[0] != '-') {
    FUZZ_CHECK(util::ParseDuration("+" + std::string(text)) == *d);
    FUZZ_CHECK(util::ParseDuration("-" + std::string(text)) == -*d);
  }
}

void CheckInteger(std::string_view text) {
  const auto v = flags::ReadInteger(text);
  if (!v) return;
  FUZZ_CHECK(flags::ReadInteger(std::to_string(*v)) == *v);
  if (!text.empty() && text[0] != '+' && text[0] != '-') {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    const std::int64_t negated = *v == kMax ? std::numeric_limits<std::int64_t>::min() : -*v;
    FUZZ_CHECK(flags::ReadInteger("-" + std::string(text)) == negated);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckByteSize(text);
  CheckDuration(text);
  CheckInteger(text);
  return 0;
}
