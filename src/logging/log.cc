/*
 * Implements the service logger. Emit checks the level and reads the clock, then, under mu_,
 * formats the record with FormatLocked and hands the line to the current output; a failed write is
 * counted and reported on the console. The form set by Init and InitDefaultLog picks one of three
 * layouts: the file line format through LineFormatter, a coloured and padded terminal line, or
 * key=value text. Whether the console is a terminal is asked once per form and cached in
 * terminal_. The set-up methods reset that cache when the form changes.
 */
#include "logging/log.h"

#include <algorithm>
#include <unistd.h>

#include <fmt/format.h>

#include "logging/line_format.h"
#include "util/quote.h"
#include "util/rfc3339.h"
#include "util/unicode_case.h"

namespace conntally::logging {
namespace {

// Characters a console message may hold and still be written without quotes.
bool IsBare(std::string_view s) {
  // Any byte of 0x80 or above fails, so every non-ASCII message is quoted.
  return std::all_of(s.begin(), s.end(), [](char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
  });
}

// Number of code points in UTF-8 text (continuation bytes are not counted).
std::size_t CodePoints(std::string_view s) {
  // Counts the bytes whose top two bits are not 10. For "連線" (six bytes) that gives 2; each
  // invalid byte counts as one.
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Terminal messages shorter than this many code points are padded with spaces up to it; longer
// ones are written whole, unpadded.
constexpr std::size_t kTerminalMessageWidth = 44;

}  // namespace

// start_ comes from the steady clock, so the terminal form's [0000] counter counts seconds since
// construction and does not follow changes to the record clock.
Logger::Logger(Options options) : options_(std::move(options)), start_(std::chrono::steady_clock::now()) {
  // Filling the empty callbacks here lets Emit and FormatLocked call them without testing them
  // first.
  if (!options_.clock) options_.clock = [] { return std::chrono::system_clock::now(); };
  if (!options_.console_is_terminal) options_.console_is_terminal = [] { return false; };
  // The console is borrowed, not owned; owned_output_ stays empty until Init is given a writer.
  output_ = options_.console;
}

Form Logger::GetForm() const {
  std::lock_guard lock(mu_);
  return form_;
}

bool Logger::WritesTo(int fd) const {
  std::lock_guard lock(mu_);
  // Only an FdWriter can match, so any other writer, or a null output, gives false.
  const auto* writer = dynamic_cast<const FdWriter*>(output_);
  return writer != nullptr && writer->fd() == fd;
}

std::string Logger::FormatLocked(Level level, std::string_view message,
                                 std::chrono::system_clock::time_point now,
                                 const std::source_location* caller) {
  if (form_ == Form::kFile) {
    // All file-form records share one default-layout formatter; a function-local static is
    // initialised once, even when several threads reach it first together.
    static const LineFormatter kFormatter;
    return kFormatter.Format(Record{.time = now, .level = level, .message = message, .caller = caller});
  }

  const bool with_time = form_ == Form::kConsoleWithTime;
  // Decided at the first console-form record: true only when records still go to the console and
  // the console reports a terminal.
  if (!terminal_.has_value()) terminal_ = output_ == options_.console && options_.console_is_terminal();

  std::string line;
  line.reserve(message.size() + 64);
  if (*terminal_) {
    fmt::format_to(std::back_inserter(line), "\x1b[{}m{}\x1b[0m", LevelColor(level), LevelTag(level));
    if (with_time) {
      // Whole seconds since construction, zero-padded to four digits: 7 s gives [0007].
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start_);
      fmt::format_to(std::back_inserter(line), "[{:04d}]", secs.count());
    }
    line += ' ';
    std::string_view text = message;
    // Only one trailing line feed is removed, so the padding and the closing space stay on the
    // message's line.
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    line += text;
    const std::size_t width = CodePoints(text);
    // "conn_tally version: 1.0.0" is 25 code points, so 19 spaces follow it; 50 x's get none.
    if (width < kTerminalMessageWidth) line.append(kTerminalMessageWidth - width, ' ');
    line += " \n";
    return line;
  }

  if (with_time) {
    line += "time=\"";
    line += util::FormatRFC3339(now);
    line += "\" ";
  }
  line += "level=";
  line += LevelName(level);
  if (!message.empty()) {
    line += " msg=";
    // Anything outside IsBare's set, including a line feed or a space, makes util::AppendQuoted
    // write the message quoted and escaped.
    if (IsBare(message)) {
      line += message;
    } else {
      util::AppendQuoted(line, message);
    }
  }
  line += '\n';
  return line;
}

void Logger::Emit(Level level, std::string_view message, const std::source_location& location) {
  // Checked again because Emit is public; the record operations test the level before they format
  // anything.
  if (!Enabled(level)) return;
  // The time is read before the lock is taken, so lines may reach the output in a different order
  // from their times.
  const auto now = options_.clock();
  std::lock_guard lock(mu_);
  const std::string line = FormatLocked(level, message, now, report_caller_ ? &location : nullptr);
  // With no console and no writer, the record is formatted but goes nowhere.
  if (output_ == nullptr) return;
  auto written = output_->Write(line);
  if (!written) dropped_.fetch_add(1, std::memory_order_relaxed);
  // The notice goes straight to the console, bypassing level and form. It is sent even when the
  // console is the output that just failed.
  if (!written && options_.console != nullptr) {
    (void)options_.console->Write(fmt::format("Failed to write to log, {}\n", written.error()));
  }
}

void Logger::Init(std::shared_ptr<Writer> writer, std::string_view level_text) {
  if (writer) {
    std::lock_guard lock(mu_);
    report_caller_ = true;
    // terminal_ is only read in the console forms, so it needs clearing only when one of them is
    // left.
    if (form_ != Form::kFile) terminal_.reset();
    form_ = Form::kFile;
    owned_output_ = std::move(writer);
    output_ = owned_output_.get();
  }
  // Without a writer the output, form and caller reporting stay as they are.

  const std::string lower = util::ToLower(level_text);
  // Matching is exact after lower-casing: " info", with its leading space, is unknown.
  if (lower == "info") {
    SetLevel(Level::kInfo);
  } else if (lower == "warn") {
    SetLevel(Level::kWarn);
  } else if (lower == "debug") {
    SetLevel(Level::kDebug);
  } else {
    // The level is set before the two warnings so that they pass it. They go to the writer just
    // installed, if there is one.
    SetLevel(Level::kWarn);
    Emit(Level::kWarn, fmt::format("unknown log level: {}, use default level: warn", lower),
         std::source_location::current());
    Emit(Level::kWarn, "support level is [debug,info,warn]", std::source_location::current());
  }
}

void Logger::InitDefaultLog() {
  // Init takes and releases mu_ on its own, so the form is switched under a second lock once the
  // level is info.
  Init(nullptr, "info");
  std::lock_guard lock(mu_);
  if (form_ != Form::kConsole) terminal_.reset();
  form_ = Form::kConsole;
}

Logger& Service() {
  // standard_error is constructed before the logger, so it is destroyed after it.
  static FdWriter standard_error(STDERR_FILENO);
  static Logger logger(Logger::Options{
      .console = &standard_error,
      .console_is_terminal = [] { return ::isatty(STDERR_FILENO) == 1; },
      .clock = {},
  });
  return logger;
}

namespace {
// The service logger exists from process start, so "seconds since start" counts from here.
[[maybe_unused]] const bool kServiceLoggerCreated = (Service(), true);
}  // namespace

// Both set-up functions act on the process-wide logger from Service.
void Init(std::shared_ptr<Writer> writer, std::string_view level) { Service().Init(std::move(writer), level); }

void InitDefaultLog() { Service().InitDefaultLog(); }

}  // namespace conntally::logging
