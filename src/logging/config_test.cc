#include "logging/config.h"

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logging/log.h"
#include "logging/test_writers.h"

namespace conntally::logging {
namespace {

using ::testing::EndsWith;
using ::testing::StartsWith;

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

}  // namespace
}  // namespace conntally::logging
