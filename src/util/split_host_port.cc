#include "util/split_host_port.h"

#include <limits>

#include <fmt/format.h>

#include "util/quote.h"

namespace conntally::util {
namespace {

std::unexpected<Error> AddressError(std::string_view text, std::string_view why) {
  return Fail(fmt::format("解析地址失败: address {}: {}", text, why));
}

std::unexpected<Error> PortError(std::string_view port, std::string_view why) {
  std::string message = "解析端口失败: parsing ";
  AppendQuoted(message, port);
  message += ": ";
  message += why;
  return Fail(std::move(message));
}

// A decimal integer with an optional sign that must fit 64 bits.
Result<std::int64_t> ParsePort(std::string_view port) {
  std::string_view digits = port;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return PortError(port, "invalid syntax");
  // Magnitude limit: 2^63 - 1 for positive values, 2^63 for negative ones.
  const std::uint64_t limit =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
  std::uint64_t magnitude = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return PortError(port, "invalid syntax");
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (magnitude > (limit - digit) / 10) overflow = true;  // keep scanning: bad syntax wins
    if (!overflow) magnitude = magnitude * 10 + digit;
  }
  if (overflow) return PortError(port, "value out of range");
  if (negative) return static_cast<std::int64_t>(0 - magnitude);  // 2^63 wraps to the minimum
  return static_cast<std::int64_t>(magnitude);
}

}  // namespace

Result<HostPort> SplitHostPort(std::string_view text) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";

  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return AddressError(text, kMissingPort);

  std::string_view host;
  // Positions before which no '[' resp. ']' may appear any more.
  std::size_t open_from = 0;
  std::size_t close_from = 0;
  if (text[0] == '[') {
    // The first ']' must stand just before the last ':'.
    const std::size_t end = text.find(']');
    if (end == std::string_view::npos) return AddressError(text, "missing ']' in address");
    if (end + 1 == text.size()) return AddressError(text, kMissingPort);
    if (end + 1 != colon) {
      // Either ']' is not followed by a colon, or by one that is not the last.
      return AddressError(text, text[end + 1] == ':' ? kTooManyColons : kMissingPort);
    }
    host = text.substr(1, end - 1);
    open_from = 1;
    close_from = end + 1;
  } else {
    host = text.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return AddressError(text, kTooManyColons);
  }
  if (text.find('[', open_from) != std::string_view::npos) {
    return AddressError(text, "unexpected '[' in address");
  }
  if (text.find(']', close_from) != std::string_view::npos) {
    return AddressError(text, "unexpected ']' in address");
  }

  auto port = ParsePort(text.substr(colon + 1));
  if (!port) return std::unexpected(port.error());
  return HostPort{std::string(host), *port};
}

}  // namespace conntally::util
