/*
 * Tests the logger through a fixture whose console is a MemoryWriter and whose clock always
 * returns kTime, so each form's exact line can be compared; ScopedTZ fixes the local zone used in
 * time texts. The ServiceLogger tests use the process-wide logger instead, and each first calls
 * Init with a fresh writer so that earlier records do not reach it. CaptureStdout redirects
 * descriptor 1 to check what LogOutput writes there.
 */
#include "logging/log.h"

#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logging/line_format.h"
#include "logging/test_writers.h"

namespace conntally::logging {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::MemoryWriter;

// regex_match requires the whole line to match, not just a part of it.
MATCHER_P(FullyMatches, pattern, "") { return std::regex_match(arg, std::regex(pattern)); }

// 2024-06-03T06:05:09.5Z
const std::chrono::system_clock::time_point kTime =
    std::chrono::system_clock::time_point(std::chrono::seconds(1717394709)) + std::chrono::milliseconds(500);

class ScopedTZ {
 public:
  // tzset is needed after setenv so that local-time conversions read the new TZ; the destructor
  // restores the old value, or unsets TZ if there was none.
  explicit ScopedTZ(const char* tz) {
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTZ() {
    if (old_) setenv("TZ", old_->c_str(), 1); else unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

struct LoggerFixture {
  explicit LoggerFixture(bool terminal = false)
      : logger(Logger::Options{.console = &console,
                               .console_is_terminal = [terminal] { return terminal; },
                               .clock = [] { return kTime; }}) {}
  // The location recorded is this fixture line, not the test's own call.
  void Info(std::string_view msg) { logger.Emit(Level::kInfo, msg, std::source_location::current()); }
  MemoryWriter console;
  Logger logger;
};

// Bare characters pass unquoted; an empty message drops msg= entirely; a line feed, quote,
// backslash, non-ASCII text, an invalid byte or a tab forces quotes, with the escapes shown.
TEST(ConsoleForm, PlainVariantQuotesWhatIsNotBare) {
  static const struct {
    std::string_view message;
    std::string_view line;
  } cases[] = {
      {"Server-1.0_a/b@c^d+e", "level=info msg=Server-1.0_a/b@c^d+e\n"},
      {"", "level=info\n"},
      {"conn_tally version: 1.0.0\n", "level=info msg=\"conn_tally version: 1.0.0\\n\"\n"},
      {"a \"quoted\" \\ path", "level=info msg=\"a \\\"quoted\\\" \\\\ path\"\n"},
      {"当前跟踪的连接数: 3", "level=info msg=\"当前跟踪的连接数: 3\"\n"},
      {"bad \xff byte\ttab", "level=info msg=\"bad \\xff byte\\ttab\"\n"},
      {"nbsp\u00a0here", "level=info msg=\"nbsp\\u00a0here\"\n"},
  };
  for (const auto& c : cases) {
    LoggerFixture f;
    f.logger.InitDefaultLog();
    f.Info(c.message);
    EXPECT_EQ(f.console.all(), c.line) << c.message;
  }
}

// Without InitDefaultLog the logger is in its first form, whose time is whole seconds: the .5 of
// kTime is dropped.
TEST(ConsoleForm, InitialFormCarriesQuotedSecondTime) {
  ScopedTZ tz("UTC");
  LoggerFixture f;
  f.logger.Emit(Level::kWarn, "x", std::source_location::current());
  EXPECT_EQ(f.console.all(), "time=\"2024-06-03T06:05:09Z\" level=warning msg=x\n");

  // In a POSIX TZ a negative offset lies east of UTC, so "XYZ-8" gives +08:00 and 14:05:09.
  ScopedTZ east("XYZ-8");
  LoggerFixture g;
  g.Info("y");
  EXPECT_EQ(g.console.all(), "time=\"2024-06-03T14:05:09+08:00\" level=info msg=y\n");
}

TEST(ConsoleForm, TerminalVariantPadsAndColours) {
  LoggerFixture f(/*terminal=*/true);
  f.logger.InitDefaultLog();
  f.Info("conn_tally version: 1.0.0\n");
  f.logger.Emit(Level::kWarn, "連線", std::source_location::current());
  f.logger.Emit(Level::kError, std::string(50, 'x'), std::source_location::current());
  // The first message loses its line feed and has 25 code points, so 19 spaces follow; "連線" has 2,
  // so 42; 50 x's are not padded.
  EXPECT_THAT(f.console.writes(),
              ElementsAre("\x1b[36mINFO\x1b[0m conn_tally version: 1.0.0" + std::string(44 - 25, ' ') + " \n",
                          "\x1b[33mWARN\x1b[0m 連線" + std::string(42, ' ') + " \n",
                          "\x1b[31mERRO\x1b[0m " + std::string(50, 'x') + " \n"));

  // A new logger in its first form shows [0000], because less than a second has passed since it
  // was constructed.
  LoggerFixture initial(/*terminal=*/true);
  initial.Info("up");
  EXPECT_EQ(initial.console.all(), "\x1b[36mINFO\x1b[0m[0000] up" + std::string(42, ' ') + " \n");
}

TEST(Levels, TextsSelectLevelsAndUnknownOnesWarnTwice) {
  static const struct {
    std::string_view text;
    Level level;
    std::optional<std::string_view> warned;  // the lower-cased text in the first warning
  } cases[] = {
      {"info", Level::kInfo, {}},   {"INFO", Level::kInfo, {}},     {"Info", Level::kInfo, {}},
      {"DEBUG", Level::kDebug, {}}, {"Warn", Level::kWarn, {}},     {"error", Level::kWarn, "error"},
      {"warning", Level::kWarn, "warning"}, {"TRACE", Level::kWarn, "trace"}, {"", Level::kWarn, ""},
      {" info", Level::kWarn, " info"},     {"ÄÖ", Level::kWarn, "äö"},       {"\u0130NFO", Level::kInfo, {}},
      {"WAR\u212A", Level::kWarn, "wark"},
  };
  for (const auto& c : cases) {
    LoggerFixture f;
    auto file = std::make_shared<MemoryWriter>();
    // With a writer, the two warnings for an unknown text must land in the file, never on the
    // console.
    f.logger.Init(file, c.text);
    EXPECT_EQ(f.logger.GetLevel(), c.level) << c.text;
    const auto lines = file->writes();
    if (!c.warned) {
      EXPECT_TRUE(lines.empty()) << c.text;
      continue;
    }
    ASSERT_EQ(lines.size(), 2u) << c.text;
    // Two spaces follow "]:" because the record has no fields, so %extends% is empty.
    EXPECT_THAT(lines[0], HasSubstr("]:  unknown log level: " + std::string(*c.warned) + ", use default level: warn\n"));
    EXPECT_THAT(lines[0], ::testing::StartsWith("[WARNING] "));
    EXPECT_THAT(lines[1], HasSubstr("]:  support level is [debug,info,warn]\n"));
    EXPECT_TRUE(f.console.writes().empty()) << "records must reach the file only";
  }
}

TEST(FileForm, LineNamesTheCallingStatement) {
  ScopedTZ tz("UTC");
  LoggerFixture f;
  auto file = std::make_shared<MemoryWriter>();
  f.logger.Init(file, "debug");
  const auto here = std::source_location::current();
  // The message's placeholder stays as written, since each placeholder is replaced once and the
  // message is inserted after %levelname%.
  f.logger.Emit(Level::kDebug, "%levelname% stays", here);
  EXPECT_EQ(file->all(), fmt::format("[DEBUG] 2024-06-03T06:05:09.5Z  [{}:{}]:  %levelname% stays\n",
                                     here.file_name(), here.line()));
  // Asserts that std::source_location gives an absolute path in this build.
  EXPECT_THAT(std::string(here.file_name()), ::testing::StartsWith("/"));
}

// Counts how often it is formatted.
struct Counted {
  // Raised by the fmt formatter specialised below, so a test can see whether a disabled record was
  // formatted.
  static inline std::atomic<int> formatted{0};
};

}  // namespace
}  // namespace conntally::logging

template <>
struct fmt::formatter<conntally::logging::Counted> : fmt::formatter<std::string_view> {
  auto format(const conntally::logging::Counted&, fmt::format_context& ctx) const {
    ++conntally::logging::Counted::formatted;
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

namespace conntally::logging {
namespace {

TEST(ServiceLogger, DisabledRecordFormatsNothingAndCallerIsTheCallSite) {
  auto file = std::make_shared<MemoryWriter>();
  Init(file, "info");
  Counted c;
  // Debug is below info, so Logf must return before fmt touches its argument.
  Logf(Level::kDebug, "debug {}", c);
  EXPECT_EQ(Counted::formatted.load(), 0);
  EXPECT_TRUE(file->writes().empty());

  // __LINE__ + 1 is the line of the Logf call below, whose location the record must carry.
  const int line = __LINE__ + 1;
  Logf(Level::kInfo, "info {} {}", c, 7);
  // Log writes its text unchanged, so "{}" stays in the line.
  Log(Level::kWarn, "plain {}");
  Printf("print {}", 1.5);
  EXPECT_EQ(Counted::formatted.load(), 1);
  const auto lines = file->writes();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], HasSubstr(fmt::format("[{}:{}]:  info counted 7\n", __FILE__, line)));
  EXPECT_THAT(lines[1], FullyMatches(R"(\[WARNING\] \S+  \[\S+:\d+\]:  plain \{\}\n)"));
  EXPECT_THAT(lines[2], HasSubstr(":  print 1.5\n"));
}

// Runs `body` with standard output sent to a temporary file and returns what it wrote.
std::string CaptureStdout(const std::function<void()>& body) {
  char path[] = "/tmp/conntally-stdout-XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  // Flushes stdio first so that text already buffered goes to the real standard output, not into
  // the temporary file.
  fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  dup2(fd, STDOUT_FILENO);
  body();
  dup2(saved, STDOUT_FILENO);
  close(saved);
  std::string out(4096, '\0');
  // pread reads from offset 0 because the shared file offset already sits at the end after the
  // writes; it reads at most 4096 bytes.
  const auto n = pread(fd, out.data(), out.size(), 0);
  close(fd);
  unlink(path);
  // A failed or empty read gives an empty string.
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

TEST(ServiceLogger, LogOutputWritesStdoutAndAnInfoRecord) {
  auto file = std::make_shared<MemoryWriter>();
  Init(file, "info");
  // Records go to the memory writer, so no line feed is added after the text.
  const std::string out = CaptureStdout([] { LogOutput("Shutting down server..."); });
  EXPECT_EQ(out, "Shutting down server...");
  ASSERT_EQ(file->writes().size(), 1u);
  EXPECT_THAT(file->writes()[0], FullyMatches(R"(\[INFO\] \S+  \[\S+output\.cc:\d+\]:  Shutting down server\.\.\.\n)"));
}

TEST(ServiceLogger, LogOutputEndsItsLineWhenRecordsGoToStdout) {
  const std::string out = CaptureStdout([] {
    // With an FdWriter on descriptor 1 installed, WritesTo(STDOUT_FILENO) is true and the text
    // gets a line feed. The second Init moves the shared logger off standard output before the
    // redirection is undone.
    Init(std::make_shared<FdWriter>(STDOUT_FILENO), "info");
    LogOutput("Shutting down server...");
    Init(std::make_shared<MemoryWriter>(), "info");
  });
  EXPECT_THAT(out, FullyMatches(R"(Shutting down server\.\.\.\n\[INFO\] \S+  \[\S+output\.cc:\d+\]:  Shutting down server\.\.\.\n)"));
}

TEST(Failures, FailedWriteIsReportedAndTheNextRecordTried) {
  LoggerFixture f;
  auto file = std::make_shared<MemoryWriter>();
  f.logger.Init(file, "info");
  // While failing, every record is dropped and produces one console notice carrying the writer's
  // error text.
  file->FailWith("write /var/log/x.log: No space left on device");
  f.Info("lost");
  f.Info("lost too");
  EXPECT_EQ(f.logger.DroppedRecords(), 2u);
  file->Heal();
  f.Info("kept");
  // Once healed, the next record is written and the count stays at 2.
  EXPECT_EQ(f.logger.DroppedRecords(), 2u);
  EXPECT_THAT(f.console.writes(), ElementsAre("Failed to write to log, write /var/log/x.log: No space left on device\n",
                                              "Failed to write to log, write /var/log/x.log: No space left on device\n"));
  ASSERT_EQ(file->writes().size(), 1u);
  EXPECT_THAT(file->writes()[0], HasSubstr("]:  kept\n"));
}

TEST(Concurrency, RecordsFromManyThreadsNeverInterleave) {
  LoggerFixture f;
  auto file = std::make_shared<MemoryWriter>();
  f.logger.Init(file, "info");
  constexpr int kThreads = 8, kRecords = 500;
  {
    // The jthreads join when this block ends, so all 4000 records are written before the lines are
    // read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&f, t] {
        for (int i = 0; i < kRecords; ++i) {
          f.logger.Emit(Level::kInfo, fmt::format("thread {} record {}", t, i), std::source_location::current());
          // SetLevel races with Emit on purpose; the level is an atomic, and the line count shows
          // that no record was lost.
          if (i % 100 == 0) f.logger.SetLevel(Level::kInfo);
        }
      });
    }
  }
  const auto lines = file->writes();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kRecords));
  const std::regex well_formed(R"(\[INFO\] \S+  \[\S+:\d+\]:  thread \d record \d+\n)");
  for (const auto& l : lines) ASSERT_TRUE(std::regex_match(l, well_formed)) << l;
}

TEST(LineFormatter, LayoutsFieldsAndMissingCaller) {
  ScopedTZ tz("UTC");
  const LineFormatter fmt_default;
  // With no caller, the bracketed location is left out and only its colon remains; the message's
  // placeholders stay.
  EXPECT_EQ(fmt_default.Format(Record{.time = kTime, .level = Level::kWarn, .message = "m %extends% %time%"}),
            "[WARNING] 2024-06-03T06:05:09.5Z  :  m %extends% %time%\n");

  // The monostate field is left out; the integer, boolean and text fields are written as
  // key=value.
  const Field fields[] = {{"count", std::int64_t{3}}, {"list", std::monostate{}}, {"ok", true}, {"who", std::string("me")}};
  EXPECT_EQ(fmt_default.Format(Record{.time = kTime, .level = Level::kInfo, .message = "m", .fields = fields}),
            "[INFO] 2024-06-03T06:05:09.5Z  : count=3 ok=true who=me  m\n");

  // The time layout "%Y" gives only the year; the second %levelname% stays, because each
  // placeholder is replaced once. Level 9 is named UNKNOWN.
  const LineFormatter custom("%Y", "%levelname%|%time%|%message%|%levelname%\n");
  EXPECT_EQ(custom.Format(Record{.time = kTime, .level = static_cast<Level>(9), .message = "x"}),
            "UNKNOWN|2024|x|%levelname%\n");
}

}  // namespace
}  // namespace conntally::logging
