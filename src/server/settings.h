// Settings: a plain record with the four tcp fields of the configuration. The server
// holds one as `ExporterConfig`; nothing fills or reads it.
#pragma once

#include <cstdint>

namespace conntally::server {

struct Settings {
  bool TCPv6 = false;
  bool Simple = false;
  std::int64_t Port = 0;
  std::int64_t Duration = 0;

  friend bool operator==(const Settings&, const Settings&) = default;
};

}  // namespace conntally::server
