// SplitHostPort: reads a listen address such as "0.0.0.0:9669", ":8080" or "[::1]:9669"
// into its host text and its port number.
//
// The text is split at its last colon; a host that itself holds colons (an IPv6
// address) must stand in square brackets, which are removed. The host may be empty.
// The port is a decimal integer with an optional sign, taken as it is: no range check
// and no service-name look-up, so "0.0.0.0:99999" gives the port 99999.
// Pure function; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"

namespace conntally::util {

struct HostPort {
  std::string host;
  std::int64_t port = 0;

  friend bool operator==(const HostPort&, const HostPort&) = default;
};

// Errors:
//   解析地址失败: address <text>: <why>     why: "missing port in address",
//       "too many colons in address", "missing ']' in address",
//       "unexpected '[' in address" or "unexpected ']' in address"
//   解析端口失败: parsing "<port>": invalid syntax | value out of range
Result<HostPort> SplitHostPort(std::string_view text);

}  // namespace conntally::util
