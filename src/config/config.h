// The service configuration: the record every setting of the daemon lives in, its
// built-in defaults, and where the configuration file is looked for.
//
// `Config` starts as a copy of `defaultConfig`, is overlaid by the YAML configuration
// file key by key (Unpack), and then has its address, port and metrics path replaced by
// the command-line options (loadConfig). The YAML keys are case-sensitive and spelled as
// noted at each field, mixed styles included.
//
// The records are plain values. `defaultConfig` is immutable and may be read from any
// thread, but not from a static initialiser of another file (it is built at process
// start like any other global).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "logging/config.h"

namespace conntally::config {

// The tcp display settings; the landing page shows them and nothing else reads them.
struct TCPConfig {
  bool TCPv6 = true;         // "tcpv6"
  bool Simple = false;       // "simple"
  std::int64_t Port = -1;    // "port"
  std::int64_t Duration = 6; // "duration"

  friend bool operator==(const TCPConfig&, const TCPConfig&) = default;
};

struct Config {
  logging::Config Logging;              // "log": "level", "log_path", "max_size", "max_age"
  std::string Address = "0.0.0.0";      // "address"
  std::int64_t Port = 9669;             // "port"
  std::string MetricsPath = "/metrics"; // "metricsPath"
  TCPConfig TCP;                        // "tcp"

  friend bool operator==(const Config&, const Config&);
};

// The built-in defaults: every field as initialised above.
extern const Config defaultConfig;

// The default logging settings, the `Logging` part of `defaultConfig`.
logging::Config NewConfig();

// The fixed primary location of the configuration file, tried first.
inline constexpr std::string_view kPrimaryConfigPath = "/etc/vexa-exporter/conn-tally.yaml";
// The default of the `config` option. A file at this path is never read: when the
// primary file is absent and the option still has this value, the defaults are used.
inline constexpr std::string_view kConfigOptionDefault = "config/export.yaml";

}  // namespace conntally::config
