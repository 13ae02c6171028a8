// Config: the `log` section of the configuration, and the switch of the service logger
// from standard error to the rotating log file.
#pragma once

#include <chrono>
#include <string>

#include "util/error.h"

namespace conntally::logging {

struct Config {
  std::string Level = "info";
  std::string LogPath = "/var/log/conn-tally.log";
  std::string MaxSize = "10MB";
  std::chrono::nanoseconds MaxAge = std::chrono::hours(168);
};

// Parses MaxSize, builds the rotating file writer for LogPath (creating a missing
// directory) and points the service logger at it with the configured level. Fails only
// when MaxSize does not parse; the error is logged before it is returned. A file that
// cannot be opened does not fail here: each record then reports its write failure.
util::Status SetupFileLog(const Config& config);

}  // namespace conntally::logging
