// The service logger: one process-wide, levelled logger that every part of the daemon
// writes its diagnostics through.
//
// A record has a level and a message. It is written when its level is at or above the
// logger's level in severity (its number is less than or equal to the logger's). A record
// whose level is disabled costs one atomic load: nothing is formatted.
//
// Three record operations issue records:
//   Logf(level, "format {}", args...)   a formatted record (fmt syntax)
//   Log(level, "text")                  a plain record, the text unchanged
//   Printf("format {}", args...)        a formatted record at info
// Each captures the statement that called it, reported in the log file's lines.
//
// The logger goes through three stages and never returns to an earlier one: standard
// error with time (process start), standard error without time (InitDefaultLog), and a
// file writer in the file line format with caller (Init with a writer). Safe for use
// from any thread; lines of concurrent records never interleave.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "logging/level.h"
#include "logging/writer.h"

namespace conntally::logging {

// A format string together with the call site that supplied it.
template <typename... Args>
struct LocatedFormat {
  template <typename S>
  consteval LocatedFormat(const S& s, std::source_location loc = std::source_location::current())
      : format(s), location(loc) {}
  fmt::format_string<Args...> format;
  std::source_location location;
};

// A plain text together with the call site that supplied it.
struct LocatedText {
  LocatedText(std::string_view t, std::source_location loc = std::source_location::current())
      : text(t), location(loc) {}
  LocatedText(const std::string& t, std::source_location loc = std::source_location::current())
      : text(t), location(loc) {}
  LocatedText(const char* t, std::source_location loc = std::source_location::current())
      : text(t), location(loc) {}
  std::string_view text;
  std::source_location location;
};

// How records are turned into bytes.
enum class Form {
  kConsoleWithTime,  // process start until InitDefaultLog
  kConsole,          // after InitDefaultLog
  kFile,             // after Init with a file writer: the file line format
};

class Logger {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  struct Options {
    // Standard error: the initial output, and where write-failure notices go.
    Writer* console = nullptr;
    // Whether `console` is a terminal; asked once per form, at its first record.
    std::function<bool()> console_is_terminal;
    // The time of a record; defaults to the system clock.
    Clock clock;
  };

  explicit Logger(Options options);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  bool Enabled(Level level) const {
    return static_cast<int>(level) <= level_.load(std::memory_order_relaxed);
  }
  Level GetLevel() const { return static_cast<Level>(level_.load(std::memory_order_relaxed)); }
  void SetLevel(Level level) { level_.store(static_cast<int>(level), std::memory_order_relaxed); }

  // Writes one record built from an already formatted message. Callers normally use the
  // record operations below, which test the level before formatting.
  void Emit(Level level, std::string_view message, const std::source_location& location);

  // With a writer: caller reporting on, the file line format, the writer as the only
  // output. Without: output, form and caller reporting stay as they are. Then the level
  // from its text ("info", "warn", "debug", in any case); any other text selects warn and
  // issues two warnings saying so.
  void Init(std::shared_ptr<Writer> writer, std::string_view level);
  // Init without a writer at "info", then the console form without time.
  void InitDefaultLog();

  // Records whose write failed since the logger was made (a full disk, a removed
  // directory): they are lost.
  std::uint64_t DroppedRecords() const { return dropped_.load(std::memory_order_relaxed); }

  Form GetForm() const;
  // Whether records go to the file descriptor `fd` (a log path of "/dev/stdout" or
  // "/dev/stderr", or the console).
  bool WritesTo(int fd) const;

 private:
  std::string FormatLocked(Level level, std::string_view message,
                           std::chrono::system_clock::time_point now,
                           const std::source_location* caller);

  Options options_;
  std::atomic<int> level_{static_cast<int>(Level::kInfo)};
  std::atomic<std::uint64_t> dropped_{0};
  std::chrono::steady_clock::time_point start_;

  mutable std::mutex mu_;  // guards everything below and each record's format and write
  Writer* output_;
  std::shared_ptr<Writer> owned_output_;
  Form form_ = Form::kConsoleWithTime;
  bool report_caller_ = false;
  std::optional<bool> terminal_;  // decided at the first record of the current form
};

// The process-wide service logger, writing to standard error at info until set up.
Logger& Service();

template <typename... Args>
inline void Logf(Level level, LocatedFormat<std::type_identity_t<Args>...> f, Args&&... args) {
  Logger& logger = Service();
  if (!logger.Enabled(level)) return;
  logger.Emit(level, fmt::vformat(fmt::string_view(f.format), fmt::make_format_args(args...)), f.location);
}

inline void Log(Level level, LocatedText t) {
  Logger& logger = Service();
  if (!logger.Enabled(level)) return;
  logger.Emit(level, t.text, t.location);
}

template <typename... Args>
inline void Printf(LocatedFormat<std::type_identity_t<Args>...> f, Args&&... args) {
  Logger& logger = Service();
  if (!logger.Enabled(Level::kInfo)) return;
  logger.Emit(Level::kInfo, fmt::vformat(fmt::string_view(f.format), fmt::make_format_args(args...)), f.location);
}

// Set-up of the service logger.
void Init(std::shared_ptr<Writer> writer, std::string_view level);
void InitDefaultLog();

// Writes the formatted text to standard output with no line feed added, then issues the
// same text as an info record. When the records themselves go to standard output, the
// text ends with a line feed, so that the record after it starts a line of its own.
template <typename... Args>
void LogOutput(fmt::format_string<Args...> f, Args&&... args);

void LogOutputText(std::string_view text);

template <typename... Args>
void LogOutput(fmt::format_string<Args...> f, Args&&... args) {
  LogOutputText(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace conntally::logging
