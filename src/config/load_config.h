// loadConfig: the service configuration in force, built once at start-up from the
// defaults, the configuration file (Unpack) and the option overrides.
//
// After the file, a non-empty `web.listen-address` replaces Address and Port when it
// splits into a host and a port (a warning otherwise, keeping the file's values), and a
// non-empty `web.telemetry-path` replaces MetricsPath as it is, unchecked.
//
// Messages go to the service logger. Runs on the start-up path only.
#pragma once

#include <string_view>

#include "config/config.h"
#include "util/error.h"

namespace conntally::config {

// The texts of the options loadConfig reads.
struct OptionValues {
  std::string_view config;          // `config`
  std::string_view listen_address;  // `web.listen-address`
  std::string_view telemetry_path;  // `web.telemetry-path`
};

// Fills `config`. Fails only when Unpack fails, with Unpack's error unchanged, after
// logging "加载配置失败: <error>".
util::Status loadConfig(Config& config, const OptionValues& options);

}  // namespace conntally::config
