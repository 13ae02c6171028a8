/*
 * Checks the help text, wrapping, width measurement and the man page against exact expected
 * output. The fixture has no short letters, an option without a default, a left text too wide to
 * share its line, a help text with no spaces, and a hidden option. The man page is checked whole,
 * for its NAME and DESCRIPTION choices, for escaping, and, where groff is installed, for rendering
 * without warnings.
 */
#include "flags/usage.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "flags/text_layout.h"

namespace conntally::flags {
namespace {

// No short letters, an option without default, a left text too wide to share its line,
// and a help text without spaces.
class UsageTest : public ::testing::Test {
 protected:
  UsageTest() {
    set_.SetProgramName("tool");
    set_.Declare("name", "Who to greet").Text(&name_);
    set_.Declare("a-rather-long-option", "Something with a long name whose help text wraps around")
        .Default("some \"default\"")
        .Text(&long_);
    set_.Declare("quiet", "是否只创建一个简单的指标，连接被视为长期连接的最小持续时间（秒）").Boolean(&quiet_);
    set_.Declare("count", "How many").Default("3").Integer(&count_);
    // Shares quiet_ as its target; being hidden, it must appear in neither output.
    set_.Declare("secret", "Not listed").Hidden().Boolean(&quiet_);
  }

  FlagSet set_;
  std::string name_, long_;
  bool quiet_ = false;
  std::int64_t count_ = 0;
};

TEST_F(UsageTest, HelpTextAtTwoWidths) {
  // Left widths here are 11 ("--[no-]help", "--name=NAME"), 12 ("--[no-]quiet") and 9
  // ("--count=3"), while the long option's left text is 30 or wider, so w is 12 and help starts at
  // column 16. Help texts get 44 columns at width 60 and 14 at width 30.
  EXPECT_EQ(HelpText(set_, 60),
            "usage: tool [<flags>]\n"
            "\n"
            "\n"
            "Flags:\n"
            "  --[no-]help   Show context-sensitive help (also try\n"
            "                --help-long and --help-man).\n"
            "  --name=NAME   Who to greet\n"
            "  --a-rather-long-option=\"some \\\"default\\\"\"  \n"
            "                Something with a long name whose help text\n"
            "                wraps around\n"
            "  --[no-]quiet  是否只创建一个简单的指标，连接被视为长期连接\n"
            "                的最小持续时间（秒）\n"
            "  --count=3     How many\n"
            "\n");
  // 14 columns for help texts: long words overflow on lines of their own, Chinese breaks
  // between characters but keeps punctuation with its neighbour.
  EXPECT_EQ(HelpText(set_, 30),
            "usage: tool [<flags>]\n"
            "\n"
            "\n"
            "Flags:\n"
            "  --[no-]help   Show\n"
            "                context-sensitive\n"
            "                help (also try\n"
            "                --help-long\n"
            "                and\n"
            "                --help-man).\n"
            "  --name=NAME   Who to greet\n"
            "  --a-rather-long-option=\"some \\\"default\\\"\"  \n"
            "                Something with\n"
            "                a long name\n"
            "                whose help\n"
            "                text wraps\n"
            "                around\n"
            "  --[no-]quiet  是否只创建一个\n"
            "                简单的指标，连\n"
            "                接被视为长期连\n"
            "                接的最小持续时\n"
            "                间（秒）\n"
            "  --count=3     How many\n"
            "\n");
}

TEST_F(UsageTest, DescriptionStandsBetweenUsageAndFlags) {
  set_.SetDescription("Greets people.");
  EXPECT_TRUE(HelpText(set_, 80).starts_with("usage: tool [<flags>]\n\nGreets people.\n\nFlags:\n  --[no-]help"));
}

TEST(WrapTextTest, Table) {
  static const struct {
    const char* text;
    int width;
    std::vector<std::string> want;
  } cases[] = {
      {"", 10, {}},
      {"a b c", 3, {"a b", "c"}},
      {"a  b   c", 80, {"a b c"}},
      {"  lead and trail  ", 80, {"lead and trail"}},
      {"abcdef gh", 4, {"abcdef", "gh"}},
      {"one\ntwo three", 80, {"one", "two three"}},
      {"x y", 0, {"x", "y"}},
      {"rate limit interval", 10, {"rate limit", "interval"}},
      {"监听端口", 4, {"监听", "端口"}},
      {"监听端口", 3, {"监", "听", "端", "口"}},
      {"要监控的端口，-1 表示监控所有端口", 12, {"要监控的端", "口，-1 表示", "监控所有端口"}},
      {"时间（秒）", 4, {"时间", "（秒）"}},
      {"是否监控 TCPV6 套接字", 10, {"是否监控", "TCPV6 套接", "字"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WrapText(c.text, c.width), c.want) << c.text << " at " << c.width;
  }
}

TEST(DisplayWidthTest, Table) {
  EXPECT_EQ(DisplayWidth("--listen=9669"), 13);
  EXPECT_EQ(DisplayWidth("监听端口"), 8);
  EXPECT_EQ(DisplayWidth("（秒）"), 6);
  // Characters below U+0300, such as the micro sign here, count one column.
  EXPECT_EQ(DisplayWidth("1\u00b5s"), 3);
  EXPECT_EQ(DisplayWidth("e\u0301"), 1);   // combining accent
  EXPECT_EQ(DisplayWidth("\xE4\xB8"), 2);  // a cut-off sequence: one column a byte
}

TEST_F(UsageTest, ManPage) {
  set_.SetDescription("Greets people.");
  const std::string page = ManPage(set_);
  // Hyphens become \-, the backslashes that AppendQuoted adds become \e, and each non-ASCII
  // character becomes a \[uXXXX] escape. With no summary, NAME takes the description.
  EXPECT_EQ(page,
            ".TH \"tool\" 1\n"
            ".SH \"NAME\"\n"
            "tool \\- Greets people.\n"
            ".SH \"SYNOPSIS\"\n"
            ".B \"tool\"\n"
            "[<flags>]\n"
            ".SH \"DESCRIPTION\"\n"
            "Greets people.\n"
            ".SH \"OPTIONS\"\n"
            ".TP\n"
            "\\fB\\-\\-[no\\-]help\\fR\n"
            "Show context\\-sensitive help (also try \\-\\-help\\-long and \\-\\-help\\-man).\n"
            ".TP\n"
            "\\fB\\-\\-name=NAME\\fR\n"
            "Who to greet\n"
            ".TP\n"
            "\\fB\\-\\-a\\-rather\\-long\\-option=\"some \\e\"default\\e\"\"\\fR\n"
            "Something with a long name whose help text wraps around\n"
            ".TP\n"
            "\\fB\\-\\-[no\\-]quiet\\fR\n"
            "\\[u662F]\\[u5426]\\[u53EA]\\[u521B]\\[u5EFA]\\[u4E00]\\[u4E2A]\\[u7B80]\\[u5355]\\[u7684]\\[u6307]"
            "\\[u6807]\\[uFF0C]\\[u8FDE]\\[u63A5]\\[u88AB]\\[u89C6]\\[u4E3A]\\[u957F]\\[u671F]\\[u8FDE]\\[u63A5]"
            "\\[u7684]\\[u6700]\\[u5C0F]\\[u6301]\\[u7EED]\\[u65F6]\\[u95F4]\\[uFF08]\\[u79D2]\\[uFF09]\n"
            ".TP\n"
            "\\fB\\-\\-count=3\\fR\n"
            "How many\n");
}

// NAME is what whatis and apropos show: the summary, else the description's first line.
TEST_F(UsageTest, ManPageNameAndDescription) {
  static const struct {
    const char* summary;
    const char* description;
    const char* name;  // the NAME section's line
    const char* body;  // the DESCRIPTION section
  } cases[] = {
      {"", "", "tool", ""},
      {"", "Greets people.\nTwice.", "tool \\- Greets people.", "Greets people.\nTwice.\n"},
      {"greet people", "", "tool \\- greet people", "greet people\n"},
      {"greet people", "Greets.", "tool \\- greet people", "greet people\n.PP\nGreets.\n"},
  };
  for (const auto& c : cases) {
    set_.SetSummary(c.summary);
    set_.SetDescription(c.description);
    const std::string page = ManPage(set_);
    EXPECT_NE(page.find(std::string(".SH \"NAME\"\n") + c.name + "\n.SH \"SYNOPSIS\"\n"), std::string::npos) << page;
    EXPECT_NE(page.find(std::string(".SH \"DESCRIPTION\"\n") + c.body + ".SH \"OPTIONS\"\n"), std::string::npos)
        << page;
    // With no summary, a control character that never appears in the output is searched for
    // instead, so that case passes trivially.
    EXPECT_EQ(HelpText(set_, 80).find(c.summary[0] == '\0' ? "\x01" : c.summary), std::string::npos)
        << "the summary is for the man page only";
  }
}

TEST_F(UsageTest, ManPageEscapesRoffControls) {
  set_.SetProgramName("my\"tool");
  // A help line starting with "." and, after the line feed, one starting with "'" must both get
  // \&, and the backslash must become \e.
  set_.Declare("dot", ".starts with a dot\n'and a quote \\ backslash").Boolean(&quiet_);
  const std::string page = ManPage(set_);
  EXPECT_TRUE(page.starts_with(".TH \"my\\(dqtool\" 1\n")) << page;
  EXPECT_NE(page.find("\\&.starts with a dot\n\\&'and a quote \\e backslash\n"), std::string::npos) << page;
}

// The page renders without warnings where groff is installed.
TEST_F(UsageTest, ManPageRendersCleanly) {
  if (::access("/usr/bin/groff", X_OK) != 0) GTEST_SKIP() << "no groff";
  const auto dir = std::filesystem::temp_directory_path() / ("flags_man_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "tool.1") << ManPage(set_);
  // -ww turns on all warnings, which stderr carries to a file. -Tutf8 turns the \[u...] escapes
  // back into characters, so grep counts the four section headings plus one Chinese help line: 5.
  const std::string command = "/usr/bin/groff -man -Tutf8 -P-cbou -ww " + (dir / "tool.1").string() + " 2>" +
                              (dir / "warnings").string() +
                              " | grep -c -e '^NAME' -e '^SYNOPSIS' -e '^DESCRIPTION' "
                              "-e '^OPTIONS' -e '连接被视为长期连接'";
  FILE* p = ::popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[64] = {};
  // The buffer is zeroed, and one byte is held back from the read.
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  ::pclose(p);
  std::ifstream warnings(dir / "warnings");
  const std::string warning_text((std::istreambuf_iterator<char>(warnings)), std::istreambuf_iterator<char>());
  std::filesystem::remove_all(dir);
  EXPECT_EQ(std::string(buf, n), "5\n");
  EXPECT_EQ(warning_text, "");
}

}  // namespace
}  // namespace conntally::flags
