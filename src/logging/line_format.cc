/*
 * Builds one log line by filling placeholders in a line layout with the time, the message, the
 * upper-case level name, the caller's file and line, and the record's fields. Each placeholder is
 * replaced at its first occurrence only.
 */
#include "logging/line_format.h"

#include <ctime>

#include <fmt/format.h>

#include "util/rfc3339.h"

namespace conntally::logging {
namespace {

// Replaces the first occurrence of `what` in `line` with `with`; no-op when absent.
void ReplaceFirst(std::string& line, std::string_view what, std::string_view with) {
  const std::size_t at = line.find(what);
  if (at != std::string::npos) line.replace(at, what.size(), with);
}

// The text of a field value, or false for kinds that are left out.
bool FieldText(const FieldValue& value, std::string& out) {
  struct Visitor {
    std::string& out;
    bool operator()(std::monostate) const { return false; }
    bool operator()(const std::string& s) const { out = s; return true; }
    bool operator()(bool b) const { out = b ? "true" : "false"; return true; }
    bool operator()(std::int64_t n) const { out = fmt::format("{}", n); return true; }
    bool operator()(std::chrono::system_clock::time_point t) const {
      out = util::FormatRFC3339Nano(t);
      return true;
    }
  };
  return std::visit(Visitor{out}, value);
}

}  // namespace

LineFormatter::LineFormatter(std::string time_layout, std::string line_layout)
    : time_layout_(std::move(time_layout)),
      line_layout_(line_layout.empty() ? std::string(kDefaultLineLayout) : std::move(line_layout)) {}

std::string LineFormatter::FormatTime(std::chrono::system_clock::time_point t) const {
  if (time_layout_.empty()) return util::FormatRFC3339Nano(t);
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[256];
  // The layout is applied to local time; strftime returns 0 when the result does not fit the
  // 256-byte buffer, which leaves an empty time string.
  const std::size_t n = std::strftime(buf, sizeof buf, time_layout_.c_str(), &tm);
  return std::string(buf, n);
}

std::string LineFormatter::Format(const Record& record) const {
  std::string line;
  line.reserve(line_layout_.size() + record.message.size() + 96);
  line = line_layout_;
  ReplaceFirst(line, "%time%", FormatTime(record.time));
  ReplaceFirst(line, "%message%", record.message);
  ReplaceFirst(line, "%levelname%", LevelUpperName(record.level));
  if (record.caller != nullptr) {
    ReplaceFirst(line, "%lineno%", fmt::format("{}", record.caller->line()));
    ReplaceFirst(line, "%filename%", record.caller->file_name());
  } else {
    // Without a caller, the bracketed file:line placeholder is dropped, but only when the layout
    // spells it exactly this way.
    ReplaceFirst(line, "[%filename%:%lineno%]", "");
  }
  std::string text;
  for (const Field& field : record.fields) {
    // Fields with an empty (monostate) value are skipped, and their key is not written.
    if (!FieldText(field.value, text)) continue;
    // Each field leaves a fresh %extends% after itself, so fields keep their order: a=1 then
    // b=true give "a=1 b=true " once the marker is cleared.
    ReplaceFirst(line, "%extends%", fmt::format("{}={} %extends%", field.key, text));
  }
  ReplaceFirst(line, "%extends%", "");
  return line;
}

}  // namespace conntally::logging
