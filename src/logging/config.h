// Config: the `log` section of the configuration, and the switch of the service logger
// from standard error to the rotating log file.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "logging/writer.h"
#include "util/error.h"

namespace conntally::logging {

struct Config {
  std::string Level = "info";
  std::string LogPath = "/var/log/conn-tally.log";
  std::string MaxSize = "10MB";
  std::chrono::nanoseconds MaxAge = std::chrono::hours(168);
};

// The writer for a log path. "/dev/stdout" and "/dev/stderr" name the process's own
// standard output and standard error: records go to the stream the process was started
// with (the path is never opened, since an unprivileged process often may not reopen the
// pipe behind it) and are never rotated. Any other path is a rotating log file.
std::shared_ptr<Writer> NewLogWriter(const std::string& path, std::int64_t max_size, std::chrono::nanoseconds max_age);

// Parses MaxSize, builds the writer for LogPath (NewLogWriter; a log file's missing
// directory is created) and points the service logger at it with the configured level.
// Fails only when MaxSize does not parse; the error is logged before it is returned. A
// file that cannot be opened does not fail here: each record then reports its write
// failure.
util::Status SetupFileLog(const Config& config);

}  // namespace conntally::logging
