#include "logging/config.h"

#include <cstdint>
#include <limits>

#include "logging/byte_size.h"
#include "logging/file_rotator.h"
#include "logging/log.h"

namespace conntally::logging {

util::Status SetupFileLog(const Config& config) {
  auto bytes = ParseByteSize(config.MaxSize);
  if (!bytes) {
    Logf(Level::kError, "Parsing log size failed: {}", bytes.error());
    return std::unexpected(bytes.error());
  }
  // The size limit is a signed count: sizes from 2^63 bytes up clamp to the largest one.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const auto max_size = static_cast<std::int64_t>(*bytes > kMax ? kMax : *bytes);
  Init(NewFileRotator(config.LogPath, max_size, config.MaxAge), config.Level);
  return {};
}

}  // namespace conntally::logging
