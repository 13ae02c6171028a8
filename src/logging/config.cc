/*
 * Builds the log writer from the logging configuration. SetupFileLog parses the size limit, clamps
 * it to a signed count and hands Init a writer chosen by NewLogWriter, which sends the two
 * standard stream paths to their descriptors and any other path to NewFileRotator.
 */
#include "logging/config.h"

#include <unistd.h>

#include <cstdint>
#include <limits>

#include "logging/byte_size.h"
#include "logging/file_rotator.h"
#include "logging/log.h"

namespace conntally::logging {

std::shared_ptr<Writer> NewLogWriter(const std::string& path, std::int64_t max_size, std::chrono::nanoseconds max_age) {
  if (path == "/dev/stdout") return std::make_shared<FdWriter>(STDOUT_FILENO);
  if (path == "/dev/stderr") return std::make_shared<FdWriter>(STDERR_FILENO);
  return NewFileRotator(path, max_size, max_age);
}

util::Status SetupFileLog(const Config& config) {
  auto bytes = ParseByteSize(config.MaxSize);
  if (!bytes) {
    Logf(Level::kError, "Parsing log size failed: {}", bytes.error());
    return std::unexpected(bytes.error());
  }
  // The size limit is a signed count: sizes from 2^63 bytes up clamp to the largest one.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // For example, "8EiB" is 2^63 bytes and becomes 2^63 - 1.
  const auto max_size = static_cast<std::int64_t>(*bytes > kMax ? kMax : *bytes);
  Init(NewLogWriter(config.LogPath, max_size, config.MaxAge), config.Level);
  return {};
}

}  // namespace conntally::logging
