/*
 * Tests the parser through Evaluate, which takes the set, the arguments, a width callback and
 * optionally an argument-file reader, and returns a Reply whose proceed, exit_status, err and out
 * fields carry the result. The fixture declares one option of each kind, and Outcome turns a Reply
 * into one comparable string: either the stored values or the status followed by the printed text.
 * Table tests cover values and errors, built-in options, given-flags, zero values and argument
 * files (on a real temporary directory and through an injected reader), and a last test feeds very
 * long input.
 */
#include "flags/parser.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "flags/command_line.h"
#include "util/duration.h"

namespace conntally::flags {
namespace {

// One option of each kind, the help option with its short letter.
class ParserTest : public ::testing::Test {
 protected:
  // Option mix: port records whether it was given; v6 defaults to true so that only --no-v6
  // visibly changes it; verbose has no default, so it falls back to its zero value; interval is a
  // duration.
  ParserTest() {
    set_.SetProgramName("prog");
    set_.HelpFlag().Short('h');
    set_.Declare("port", "Port").Default("9669").RecordGiven(&port_given_).Integer(&port_);
    set_.Declare("config", "Configuration file").Short('c').Default("a.yaml").Text(&config_);
    set_.Declare("v6", "Also IPv6").Default("true").Boolean(&v6_);
    set_.Declare("verbose", "Talk more").Short('v').Boolean(&verbose_);
    set_.Declare("interval", "Interval").Default("1s").Duration(&interval_);
  }

  Reply Run(const std::vector<std::string>& args) {
    // The width callback ignores its argument and always returns 80, so help output does not
    // depend on the terminal running the test.
    return Evaluate(set_, args, [](int) { return 80; });
  }

  // One line of every value; booleans print as 0 or 1 through to_string, so the default line reads
  // "v6=1 verbose=0".
  std::string Values() const {
    return "port=" + std::to_string(port_) + " config=" + config_ + " v6=" + std::to_string(v6_.load()) +
           " verbose=" + std::to_string(verbose_) + " interval=" + util::DurationText(interval_);
  }

  // Runs args and returns the values, or the error line with its status.
  std::string Outcome(const std::vector<std::string>& args) {
    const Reply r = Run(args);
    // On failure or a built-in, status, err and out are joined; an error leaves out empty, giving
    // "1 prog: error: ..., try --help\n".
    if (r.proceed) return Values();
    return std::to_string(r.exit_status) + " " + r.err + r.out;
  }

  FlagSet set_;
  std::int64_t port_ = 0;
  bool port_given_ = false;
  std::string config_;
  // Atomic, so the Boolean declaration is also exercised with an atomic target.
  std::atomic<bool> v6_{false};
  bool verbose_ = false;
  std::chrono::nanoseconds interval_{0};
};

TEST_F(ParserTest, ArgumentsToValuesOrErrors) {
  const std::string defaults = "port=9669 config=a.yaml v6=1 verbose=0 interval=1s";
  // Replaces the first occurrence of `from` in the default line, e.g. with("9669", "-1") gives
  // "port=-1 config=a.yaml ...".
  const auto with = [&](std::string_view from, std::string_view to) {
    std::string s = defaults;
    return s.replace(s.find(from), from.size(), to);
  };
  const auto error = [](std::string_view message) {
    return "1 prog: error: " + std::string(message) + ", try --help\n";
  };
  static const struct {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{}, defaults},
      {{"--"}, defaults},
      // Values: attached, separate, short, bundled, empty.
      {{"-c", "x"}, with("config=a.yaml", "config=x")},
      {{"-cx"}, with("config=a.yaml", "config=x")},
      {{"--config", "x"}, with("config=a.yaml", "config=x")},
      {{"--config=x"}, with("config=a.yaml", "config=x")},
      {{"--config=a=b"}, with("config=a.yaml", "config=a=b")},
      {{"-c=x"}, with("config=a.yaml", "config==x")},
      {{"--config="}, with("config=a.yaml", "config=")},
      {{"--config", ""}, with("config=a.yaml", "config=")},
      {{"--config=--port"}, with("config=a.yaml", "config=--port")},
      {{"-vcx"}, "port=9669 config=x v6=1 verbose=1 interval=1s"},
      {{"-vc", "x"}, "port=9669 config=x v6=1 verbose=1 interval=1s"},
      {{"--port=-1"}, with("9669", "-1")},
      {{"--port=8080.7"}, with("9669", "8080")},
      {{"--port", "1e3"}, with("9669", "1000")},
      {{"--no-v6"}, with("v6=1", "v6=0")},
      {{"--v6"}, defaults},
      {{"-v"}, with("verbose=0", "verbose=1")},
      {{"--no-verbose"}, defaults},
      {{"--interval=1d"}, with("interval=1s", "interval=24h0m0s")},
      {{"--no-help"}, defaults},
      // Errors.
      {{"--foo"}, error("unknown long flag '--foo'")},
      {{"--foo=bar"}, error("unknown long flag '--foo'")},
      {{"--=x"}, error("unknown long flag '--'")},
      {{"--no-port"}, error("unknown long flag '--no-port'")},
      {{"--no-port=1"}, error("unknown long flag '--no-port'")},
      {{"-x"}, error("unknown short flag '-x'")},
      {{"-"}, error("unknown short flag '-'")},
      {{"-vx"}, error("unknown short flag '-x'")},
      {{"-\xC3\xA9"}, error("unknown short flag '-\xC3\xA9'")},
      {{"-\xC3"}, error("unknown short flag '-\xC3'")},
      {{"--config"}, error("expected argument for flag '--config'")},
      {{"-c"}, error("expected argument for flag '-c'")},
      {{"-vc"}, error("expected argument for flag '-c'")},
      {{"--config", "--port=1"}, error("expected argument for flag '--config'")},
      {{"--config", "--"}, error("expected argument for flag '--config'")},
      {{"--port", "-1"}, error("expected argument for flag '--port'")},
      {{"--v6=false"}, error("unexpected false")},
      {{"--no-v6=x"}, error("unexpected x")},
      {{"--v6="}, error("unexpected ")},
      {{"extra"}, error("unexpected extra")},
      {{"--", "--port=1"}, error("unexpected --port=1")},
      {{"--", "--"}, error("unexpected --")},
      {{"--port=1", "--port=2"}, error("flag 'port' cannot be repeated")},
      {{"-c", "a", "--config=b"}, error("flag 'config' cannot be repeated")},
      {{"--v6", "--no-v6"}, error("flag 'v6' cannot be repeated")},
      {{"--port=abc"}, error("parsing \"abc\": invalid syntax")},
      {{"--port=abc", "--port=1"}, error("parsing \"abc\": invalid syntax")},
      {{"--port=1", "--port=abc"}, error("flag 'port' cannot be repeated")},
      {{"--interval=5"}, error("time: missing unit in duration \"5\"")},
      // Matching errors beat help; help beats everything after matching.
      {{"--help", "--foo"}, error("unknown long flag '--foo'")},
      {{"-hx"}, error("unknown short flag '-x'")},
      {{"--help", "extra"}, error("unexpected extra")},
  };
  // Values are stored in command-line order: "--port=abc --port=1" fails on the syntax before the
  // repeat is reached, while "--port=1 --port=abc" fails on the repeat before "abc" is read.
  for (const auto& c : cases) {
    EXPECT_EQ(Outcome(c.args), c.want) << ::testing::PrintToString(c.args);
  }
}

// Each case must stop with status 0 and store nothing. Plain help goes to stderr; the long help,
// the man page, the completion scripts and the completion words go to stdout. When both
// "--help-man" and "--help" are given, the earlier one wins. Help still wins over a value that
// would not read or a repeated option.
TEST_F(ParserTest, BuiltInsStopBeforeValuesAreRead) {
  static const struct {
    std::vector<std::string> args;
    bool to_stderr;
    const char* starts_with;
  } cases[] = {
      {{"--help"}, true, "usage: prog [<flags>]\n"},
      {{"-h"}, true, "usage: prog [<flags>]\n"},
      {{"-vh"}, true, "usage: prog [<flags>]\n"},
      {{"--port=abc", "-h"}, true, "usage: prog [<flags>]\n"},
      {{"--port=1", "--port=2", "--help"}, true, "usage: prog [<flags>]\n"},
      {{"--help-long"}, false, "usage: prog [<flags>]\n"},
      {{"--help-man", "--help"}, false, ".TH \"prog\" 1\n"},
      {{"--completion-script-bash"}, false, "# bash completion for prog"},
      {{"--completion-script-zsh"}, false, "#compdef prog\n"},
      // Completion ignores what would not parse.
      {{"--completion-bash", "--bogus", "extra"}, false, "--help\n--port\n"},
  };
  for (const auto& c : cases) {
    // A sentinel that neither a given value nor the default 9669 matches, so any store, including
    // a default, is caught.
    port_ = 42;
    const Reply r = Run(c.args);
    EXPECT_FALSE(r.proceed) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.exit_status, 0);
    const std::string& text = c.to_stderr ? r.err : r.out;
    EXPECT_TRUE(text.starts_with(c.starts_with)) << ::testing::PrintToString(c.args) << "\n" << text;
    // Whichever stream the text does not go to must stay empty.
    EXPECT_TRUE((c.to_stderr ? r.out : r.err).empty());
    EXPECT_EQ(port_, 42) << "a value was stored";
  }
}

TEST_F(ParserTest, RecordsWhetherGivenAndResetsOnEachParse) {
  // The first run gives port and clears v6; the second run gives nothing and must reset port's
  // given-flag and restore v6's default of true.
  ASSERT_TRUE(Run({"--port=9669", "--no-v6"}).proceed);
  EXPECT_TRUE(port_given_);
  EXPECT_TRUE(set_.FindLong("port")->given());
  EXPECT_FALSE(set_.FindLong("config")->given());
  ASSERT_TRUE(Run({}).proceed);
  EXPECT_FALSE(port_given_);
  EXPECT_TRUE(v6_.load());
}

TEST_F(ParserTest, OptionWithoutDefaultTakesZeroValue) {
  // verbose has no default; a parse must overwrite the earlier true with false.
  verbose_ = true;
  ASSERT_TRUE(Run({}).proceed);
  EXPECT_FALSE(verbose_);
}

class ArgumentsFileTest : public ParserTest {
 protected:
  ArgumentsFileTest() {
    // The directory name includes the process id; the destructor removes it with everything in it.
    dir_ = std::filesystem::temp_directory_path() / ("flags_args_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  ~ArgumentsFileTest() override { std::filesystem::remove_all(dir_); }

  std::string File(const std::string& name, const std::string& contents) {
    const auto path = (dir_ / name).string();
    // Written in binary mode so that "\r\n" line endings reach the parser unchanged.
    std::ofstream(path, std::ios::binary) << contents;
    return path;
  }

  std::filesystem::path dir_;
};

TEST_F(ArgumentsFileTest, ExpandsLinesAsArguments) {
  const std::string args = File("args.txt", "--port=1\n# a comment\n--config=x\n");
  // The CRLF file ends with an empty line, which becomes an empty argument and therefore the value
  // of -c, giving "config=".
  const std::string crlf = File("crlf.txt", "--port=2\r\n-c\r\n\r\n");
  const std::string value = File("value.txt", "from-file\n");
  // A file whose second line names the file itself; since a line starting with "@" is taken as it
  // stands, that line becomes the value of --config.
  const std::string self = File("self.txt", "--config\n@" + (dir_ / "self.txt").string() + "\n");
  const std::string loop = File("loop.txt", "@" + (dir_ / "loop.txt").string() + "\n");
  const std::string empty = File("empty.txt", "");
  const std::string dashes = File("dashes.txt", "--\n--port=1\n");
  // One byte over the limit, to reach the size error.
  File("big.txt", std::string(kMaxArgumentFileBytes + 1, 'x'));
  const std::string big = (dir_ / "big.txt").string();
  const auto error = [](std::string_view message) {
    return "1 prog: error: " + std::string(message) + ", try --help\n";
  };
  const struct {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"@" + args}, "port=1 config=x v6=1 verbose=0 interval=1s"},
      {{"@" + crlf}, "port=2 config= v6=1 verbose=0 interval=1s"},  // empty line: empty argument
      {{"--config", "@" + value}, "port=9669 config=from-file v6=1 verbose=0 interval=1s"},
      {{"@" + self}, "port=9669 config=@" + self + " v6=1 verbose=0 interval=1s"},  // not expanded again
      {{"@" + empty, "-v"}, "port=9669 config=a.yaml v6=1 verbose=1 interval=1s"},
      {{"@" + loop}, error("unexpected @" + loop)},
      {{"@" + dashes}, error("unexpected --port=1")},
      {{"--", "@" + args}, error("unexpected @" + args)},
      {{"@" + args, "--port=3"}, error("flag 'port' cannot be repeated")},
      {{"@"}, error("expected @ file to expand arguments from")},
      {{"@" + (dir_ / "missing").string()},
       error("failed to open arguments file \"" + (dir_ / "missing").string() + "\": No such file or directory")},
      {{"@" + dir_.string()}, error("failed to read arguments from \"" + dir_.string() + "\": Is a directory")},
      {{"@" + big},
       error("failed to read arguments from \"" + big + "\": larger than " + std::to_string(kMaxArgumentFileBytes) +
             " bytes")},
      {{std::string("@a\0b", 4)}, error("failed to open arguments file \"a\\x00b\": Invalid argument")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Outcome(c.args), c.want) << ::testing::PrintToString(c.args);
  }
}

// The injected reader never touches the file system. Exactly one call shows that the "@self" line
// inside the returned text is not expanded again; instead it is refused as a positional argument.
// A failure from the reader becomes the error text as it stands.
TEST_F(ParserTest, ArgumentFilesComeFromTheGivenReader) {
  int calls = 0;
  const ArgumentsFileReader reader = [&](const std::string& path) -> util::Result<std::string> {
    ++calls;
    if (path == "bad") return util::Fail("cannot have it");
    return "--port=5\n@" + path + "\n";  // names itself
  };
  const auto width = [](int) { return 80; };
  EXPECT_EQ(Evaluate(set_, std::vector<std::string>{"@self"}, width, reader).err,
            "prog: error: unexpected @self, try --help\n");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(Evaluate(set_, std::vector<std::string>{"@bad"}, width, reader).err,
            "prog: error: cannot have it, try --help\n");
}

TEST_F(ParserTest, LongAndRepetitiveInputStaysLinear) {
  // Long bundles, many arguments and long values parse (or fail) in linear time.
  EXPECT_TRUE(Run({"-" + std::string(200'000, 'v')}).err.ends_with("flag 'verbose' cannot be repeated, try --help\n"));
  EXPECT_TRUE(Run(std::vector<std::string>(200'000, "--no-verbose")).err.ends_with("cannot be repeated, try --help\n"));
  // A 200000-digit port gives an out-of-range error rather than wrapping around.
  EXPECT_TRUE(Run({"--port=" + std::string(200'000, '9')}).err.ends_with(": value out of range, try --help\n"));
}

}  // namespace
}  // namespace conntally::flags
