/*
 * Tests how SetupFileLog and NewLogWriter turn a Config into the service logger's writer. A bad
 * size is logged through the writer already in place and returned. A file path gets a rotating
 * file at the configured level. Only the exact names of the standard streams are written through
 * the process's own descriptors. The stream test points a descriptor at a temporary file, logs,
 * lets go of the writer, then restores the descriptor before it checks anything.
 */
#include "logging/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logging/file_rotator.h"
#include "logging/log.h"
#include "logging/test_writers.h"

namespace conntally::logging {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::StartsWith;

// The error goes through the writer in place before the call, so exactly one record lands in
// `before`; the unknown size suffix appears lower-cased in the error text.
TEST(SetupFileLog, BadSizeIsLoggedAndReturned) {
  auto before = std::make_shared<testing::MemoryWriter>();
  Init(before, "info");
  auto st = SetupFileLog(Config{.MaxSize = "10XB"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "unhandled size name: xb");
  ASSERT_EQ(before->writes().size(), 1u);
  EXPECT_THAT(before->writes()[0], StartsWith("[ERROR] "));
  EXPECT_THAT(before->writes()[0], EndsWith("]:  Parsing log size failed: unhandled size name: xb\n"));
}

TEST(SetupFileLog, SwitchesToTheFileAtTheConfiguredLevel) {
  char tmpl[] = "/tmp/conntally-setup-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir(tmpl);
  // Neither directory level below the temporary directory exists yet, so a passing write also
  // shows that SetupFileLog makes the log file's directory; the level is given in mixed case.
  const auto path = dir / "logs" / "app.log";
  ASSERT_TRUE(SetupFileLog(Config{.Level = "Debug", .LogPath = path.string(), .MaxSize = "1KiB"}));
  Log(Level::kDebug, "to the file");
  EXPECT_EQ(Service().GetLevel(), Level::kDebug);
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  EXPECT_THAT(line, StartsWith("[DEBUG] "));
  EXPECT_THAT(line, EndsWith(":  to the file"));
  std::filesystem::remove_all(dir);
}

TEST(NewLogWriter, StandardStreamsByExactNameOtherPathsAreFiles) {
  struct Case {
    const char* path;
    int fd;  // -1: a rotating file
  };
  // Near spellings (a trailing or doubled slash, another letter case, the /dev/fd and /proc
  // aliases) all become rotating files; the tiny limits never matter because nothing is written.
  for (const Case& c : {Case{"/dev/stdout", STDOUT_FILENO}, Case{"/dev/stderr", STDERR_FILENO},
                        Case{"/dev/stdout/", -1}, Case{"/dev//stdout", -1}, Case{"/dev/stdin", -1},
                        Case{"/dev/fd/1", -1}, Case{"/proc/self/fd/2", -1}, Case{"/dev/STDOUT", -1}}) {
    SCOPED_TRACE(c.path);
    const std::shared_ptr<Writer> writer = NewLogWriter(c.path, 1, std::chrono::nanoseconds(1));
    if (c.fd >= 0) {
      const auto* stream = dynamic_cast<const FdWriter*>(writer.get());
      ASSERT_NE(stream, nullptr);
      EXPECT_EQ(stream->fd(), c.fd);
    } else {
      EXPECT_NE(dynamic_cast<const FileRotator*>(writer.get()), nullptr);
    }
  }
}

// The configured standard stream, here a file put in its place, gets every record whole
// and in order at the configured level, however small the size and age limits: nothing
// is rotated, and the path itself is never opened.
TEST(SetupFileLog, StandardStreamTakesEveryRecordUnrotated) {
  for (const auto& [path, fd] : {std::pair{"/dev/stdout", STDOUT_FILENO}, std::pair{"/dev/stderr", STDERR_FILENO}}) {
    SCOPED_TRACE(path);
    char name[] = "/tmp/conntally-stream-XXXXXX";
    const int file = mkstemp(name);
    ASSERT_GE(file, 0);
    const int saved = dup(fd);
    ASSERT_GE(saved, 0);
    // From here until the descriptor is restored, an early-returning ASSERT would leave the test
    // binary's own stream redirected, which is why set_up is only checked after the restore.
    ASSERT_EQ(dup2(file, fd), fd);
    const bool set_up = SetupFileLog(Config{.Level = "warn", .LogPath = path, .MaxSize = "1B",
                                            .MaxAge = std::chrono::nanoseconds(1)}).has_value();
    for (int i = 0; i < 3; ++i) {
      Logf(Level::kWarn, "record {}", i);
      Log(Level::kInfo, "below the level");
    }
    Init(std::make_shared<testing::MemoryWriter>(), "info");  // lets go of the stream
    ASSERT_EQ(dup2(saved, fd), fd);
    close(saved);
    close(file);
    ASSERT_TRUE(set_up);

    std::ifstream in(name);
    std::vector<std::string> lines;
    // "[<LEVEL>] <time>  [<caller>]:  <message>" -> "<LEVEL> <message>"
    for (std::string line; std::getline(in, line);) {
      // For "[WARNING] <time>  [f.cc:9]:  record 0", find(']') is 8, so substr(1, 7) is "WARNING",
      // and the text after "]:  " is "record 0".
      lines.push_back(line.substr(1, line.find(']') - 1) + " " + line.substr(line.find("]:  ") + 4));
    }
    // Info records are below the warn level, so only the three warnings appear, each whole and on
    // its own line.
    EXPECT_THAT(lines, ElementsAre("WARNING record 0", "WARNING record 1", "WARNING record 2"));
    std::filesystem::remove(name);
  }
}

}  // namespace
}  // namespace conntally::logging
