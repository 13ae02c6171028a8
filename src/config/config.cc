#include "config/config.h"

namespace conntally::config {

bool operator==(const Config& a, const Config& b) {
  const auto& x = a.Logging;
  const auto& y = b.Logging;
  return x.Level == y.Level && x.LogPath == y.LogPath && x.MaxSize == y.MaxSize && x.MaxAge == y.MaxAge &&
         a.Address == b.Address && a.Port == b.Port && a.MetricsPath == b.MetricsPath && a.TCP == b.TCP;
}

const Config defaultConfig{};

// Built afresh rather than copied, so that it is safe even before defaultConfig exists.
logging::Config NewConfig() { return logging::Config{}; }

}  // namespace conntally::config
