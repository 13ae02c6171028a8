// Log levels: their numbers, written names, terminal tags and colours.
#pragma once

#include <optional>
#include <string_view>

namespace conntally::logging {

// Lower numbers are more severe. A logger at level L writes records whose number is <= L.
enum class Level : int {
  kPanic = 0,
  kFatal = 1,
  kError = 2,
  kWarn = 3,
  kInfo = 4,
  kDebug = 5,
  kTrace = 6,
};

// "panic", "fatal", "error", "warning", "info", "debug", "trace"; "unknown" otherwise.
std::string_view LevelName(Level level);
// The written name upper-cased: "WARNING" for warn.
std::string_view LevelUpperName(Level level);
// The written name upper-cased and cut to four characters: "WARN", "INFO", "DEBU".
std::string_view LevelTag(Level level);
// ANSI colour code on a terminal: 31 for panic to error, 33 warn, 36 info, 37 debug and trace.
int LevelColor(Level level);

}  // namespace conntally::logging
