// LineFormatter: turns one log record into one line of the log file.
//
// The line layout is a text with placeholders: %time%, %message%, %levelname%,
// %filename%, %lineno% and %extends% (the record's fields). Each is replaced once, in a
// fixed order, so a message that itself contains a placeholder is written unchanged.
// The default layout gives lines like
//   [INFO] 2024-06-03T14:05:09.5+08:00  [/src/server/server.cc:214]:  Server is running
// A LineFormatter keeps no state between records; Format is safe to call concurrently.
#pragma once

#include <chrono>
#include <cstdint>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "logging/level.h"

namespace conntally::logging {

inline constexpr std::string_view kDefaultLineLayout =
    "[%levelname%] %time%  [%filename%:%lineno%]: %extends% %message%\n";

// The value of a record field. Texts, booleans, 64-bit integers and times are written;
// a value of any other kind (std::monostate stands for them) is left out of the line.
using FieldValue =
    std::variant<std::monostate, std::string, bool, std::int64_t, std::chrono::system_clock::time_point>;

struct Field {
  std::string key;
  FieldValue value;
};

struct Record {
  std::chrono::system_clock::time_point time;
  Level level = Level::kInfo;
  std::string_view message;
  const std::source_location* caller = nullptr;  // none when caller reporting is off
  std::span<const Field> fields = {};
};

class LineFormatter {
 public:
  // Empty settings select the defaults: RFC 3339 time with up to nine fraction digits in
  // the local zone, and kDefaultLineLayout. A non-empty time layout is a strftime(3)
  // pattern applied in the local zone.
  explicit LineFormatter(std::string time_layout = {}, std::string line_layout = {});

  std::string Format(const Record& record) const;

 private:
  std::string FormatTime(std::chrono::system_clock::time_point t) const;

  std::string time_layout_;
  std::string line_layout_;
};

}  // namespace conntally::logging
