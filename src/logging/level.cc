/*
 * Maps each Level to its written name, upper-case name, four-letter tag and colour through one
 * table indexed by the level's number.
 */
#include "logging/level.h"

namespace conntally::logging {
namespace {

struct LevelInfo {
  std::string_view name;
  std::string_view upper;
  std::string_view tag;
  int color;
};

// Rows must stay in the order of the enum's numbers, panic at 0 through trace at 6.
constexpr LevelInfo kLevels[] = {
    {"panic", "PANIC", "PANI", 31},   {"fatal", "FATAL", "FATA", 31}, {"error", "ERROR", "ERRO", 31},
    {"warning", "WARNING", "WARN", 33}, {"info", "INFO", "INFO", 36},  {"debug", "DEBUG", "DEBU", 37},
    {"trace", "TRACE", "TRAC", 37},
};
constexpr LevelInfo kUnknown = {"unknown", "UNKNOWN", "UNKN", 36};

const LevelInfo& Info(Level level) {
  const int n = static_cast<int>(level);
  // A number outside the table, such as static_cast<Level>(9), gets the "unknown" row with colour
  // 36 instead of reading past the end.
  if (n < 0 || n >= static_cast<int>(std::size(kLevels))) return kUnknown;
  return kLevels[n];
}

}  // namespace

std::string_view LevelName(Level level) { return Info(level).name; }
std::string_view LevelUpperName(Level level) { return Info(level).upper; }
std::string_view LevelTag(Level level) { return Info(level).tag; }
int LevelColor(Level level) { return Info(level).color; }

}  // namespace conntally::logging
