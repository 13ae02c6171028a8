/*
 * Builds the configuration in force: Unpack resets it to the defaults and overlays the file, and
 * only if that succeeds do the listen-address and telemetry-path options overwrite the file's
 * address, port and metrics path, so a failed Unpack leaves no option applied.
 */
#include "config/load_config.h"

#include "config/unpack.h"
#include "logging/log.h"
#include "util/split_host_port.h"

namespace conntally::config {

using logging::Level;

util::Status loadConfig(Config& config, const OptionValues& options) {
  if (auto unpacked = Unpack(config, options.config); !unpacked) {
    logging::Logf(Level::kError, "加载配置失败: {}", unpacked.error());
    return unpacked;
  }
  if (!options.listen_address.empty()) {
    if (auto split = util::SplitHostPort(options.listen_address)) {
      config.Address = std::move(split->host);
      config.Port = split->port;
    } else {
      logging::Logf(Level::kWarn, "解析监听地址失败: {}，使用配置文件中的地址和端口", split.error());
    }
  }
  if (!options.telemetry_path.empty()) config.MetricsPath = std::string(options.telemetry_path);
  return {};
}

}  // namespace conntally::config
