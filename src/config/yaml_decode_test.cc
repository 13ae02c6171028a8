/*
 * Checks DecodeYaml against tables of documents. Accepted ones are decoded over defaultConfig and
 * compared, through Dump's one-line text, with an edited copy of the defaults; refused ones are
 * compared by their exact error text. Further tests check that type errors keep the fields that
 * did decode, that section records decode over their own values, and that each testdata YAML file
 * matches its .err or .want file.
 */
#include "config/yaml_decode.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace conntally::config {
namespace {

using namespace std::chrono_literals;

std::string Dump(const Config& c) {
  return fmt::format(
      "log{{level={:?} log_path={:?} max_size={:?} max_age={}ns}} address={:?} port={} metricsPath={:?} "
      "tcp{{tcpv6={} simple={} port={} duration={}}}",
      c.Logging.Level, c.Logging.LogPath, c.Logging.MaxSize, c.Logging.MaxAge.count(), c.Address, c.Port,
      c.MetricsPath, c.TCP.TCPv6, c.TCP.Simple, c.TCP.Port, c.TCP.Duration);
}

// Decodes over the defaults, as loading the file does.
util::Result<Config> Decode(std::string_view doc) {
  // Starting from the defaults makes absent keys show up as unchanged defaults.
  Config c = defaultConfig;
  // The status's error is passed on so tests can compare its Text().
  if (auto s = DecodeYaml(doc, c); !s) return std::unexpected(s.error());
  return c;
}

// The record every null value produces, written out field by field rather than taken from the
// decoder, so the zero values are checked independently.
const Config kZero = [] {
  Config z;
  z.Logging = {.Level = "", .LogPath = "", .MaxSize = "", .MaxAge = 0ns};
  z.Address = "";
  z.Port = 0;
  z.MetricsPath = "";
  z.TCP = {.TCPv6 = false, .Simple = false, .Port = 0, .Duration = 0};
  return z;
}();

// Among the cases, "---" and "--- ~" are null documents that zero every field, "log:" zeroes only
// the logging section, and "{}" and "tcp: {}" change nothing. Port and the unknown keys are
// skipped because keys match exactly.
TEST(DecodeYaml, DocumentsOverTheDefaults) {
  static const struct {
    std::string_view doc;
    // Edits a copy of defaultConfig into the expected record.
    std::function<void(Config&)> want;  // applied to the defaults
  } cases[] = {
      // Absent keys keep their defaults at every level.
      {"log:\n  level: debug\n", [](Config& c) { c.Logging.Level = "debug"; }},
      {"log:\n", [](Config& c) { c.Logging = kZero.Logging; }},
      {"log: ~\ntcp: NULL\naddress: null\nport: Null\nmetricsPath:\n", [](Config& c) { c = kZero; }},
      {"---\n", [](Config& c) { c = kZero; }},
      {"--- ~\n", [](Config& c) { c = kZero; }},
      {"{}", [](Config&) {}},
      {"unknown: 1\nPort: 2\nlog: {colour: red}\ntcp: {}\n", [](Config&) {}},
      {"'port': 1\n\"metricsPath\": /m\n", [](Config& c) { c.Port = 1, c.MetricsPath = "/m"; }},
      // Integers.
      {"port: 0x1F", [](Config& c) { c.Port = 31; }},
      {"port: 0o17", [](Config& c) { c.Port = 15; }},
      {"port: 017", [](Config& c) { c.Port = 15; }},
      {"port: 0b101", [](Config& c) { c.Port = 5; }},
      {"port: -0x10", [](Config& c) { c.Port = -16; }},
      {"port: +42", [](Config& c) { c.Port = 42; }},
      {"port: 1_000_000", [](Config& c) { c.Port = 1000000; }},
      {"port: 0", [](Config& c) { c.Port = 0; }},
      {"port: 09", [](Config& c) { c.Port = 9; }},  // not octal: read as the float 9
      {"port: 9223372036854775807", [](Config& c) { c.Port = INT64_MAX; }},
      {"port: -9223372036854775808", [](Config& c) { c.Port = INT64_MIN; }},
      // Floats into integers, truncated toward zero.
      {"port: 80.9", [](Config& c) { c.Port = 80; }},
      {"port: -1.9", [](Config& c) { c.Port = -1; }},
      {"port: 1e3", [](Config& c) { c.Port = 1000; }},
      {"port: .5", [](Config& c) { c.Port = 0; }},
      {"tcp: {duration: 2.5e1}", [](Config& c) { c.TCP.Duration = 25; }},
      // max_age: a duration text, or a number of nanoseconds.
      {"log: {max_age: 168h}", [](Config& c) { c.Logging.MaxAge = 168h; }},
      {"log: {max_age: 604800}", [](Config& c) { c.Logging.MaxAge = 604800ns; }},
      {"log: {max_age: 1h30m}", [](Config& c) { c.Logging.MaxAge = 90min; }},
      {"log: {max_age: 1.5h}", [](Config& c) { c.Logging.MaxAge = 90min; }},
      {"log: {max_age: \"-5s\"}", [](Config& c) { c.Logging.MaxAge = -5s; }},
      {"log: {max_age: 2.9}", [](Config& c) { c.Logging.MaxAge = 2ns; }},
      {"log: {max_age: 250µs}", [](Config& c) { c.Logging.MaxAge = 250us; }},
      {"log: {max_age: ~}", [](Config& c) { c.Logging.MaxAge = 0ns; }},
      // Booleans.
      {"tcp:\n  tcpv6: off\n  simple: Yes\n", [](Config& c) { c.TCP.TCPv6 = false, c.TCP.Simple = true; }},
      {"tcp: {tcpv6: n, simple: ON}", [](Config& c) { c.TCP.TCPv6 = false, c.TCP.Simple = true; }},
      {"tcp: {tcpv6: FALSE, simple: y}", [](Config& c) { c.TCP.TCPv6 = false, c.TCP.Simple = true; }},
      // Text fields take any scalar as written.
      {"address: 0x10\nmetricsPath: 2001-12-14\nlog: {level: yes, max_size: 1.50}",
       [](Config& c) {
         // Text fields keep the source text even where YAML would resolve a hex integer, a
         // timestamp, a boolean or a float.
         c.Address = "0x10", c.MetricsPath = "2001-12-14";
         c.Logging.Level = "yes", c.Logging.MaxSize = "1.50";
       }},
      {"address: '~'\nmetricsPath: |\n  /a\n", [](Config& c) { c.Address = "~", c.MetricsPath = "/a\n"; }},
      // Only the first document counts.
      {"port: 1\n---\nport: 2\n", [](Config& c) { c.Port = 1; }},
      {"port: 1\n...\n--- [unclosed\n", [](Config& c) { c.Port = 1; }},
      // Anchors, aliases and merges; explicit keys win over merged ones wherever "<<" is.
      {"x: &p 8080\nport: *p\n", [](Config& c) { c.Port = 8080; }},
      {"base: &base {level: debug, max_size: 1MB}\n"
       "log:\n  max_size: 5MB\n  <<: *base\n",
       [](Config& c) { c.Logging.Level = "debug", c.Logging.MaxSize = "5MB"; }},
      {"a: &a {level: a, log_path: a}\nb: &b {level: b, max_size: b}\nlog: {<<: [*a, *b]}\n",
       [](Config& c) { c.Logging.Level = "a", c.Logging.LogPath = "a", c.Logging.MaxSize = "b"; }},
      {"t: &t {port: 5}\ntcp: *t\n<<: *t\n", [](Config& c) { c.TCP.Port = 5, c.Port = 5; }},
      // A repeated key: the last occurrence wins, as a whole.
      {"port: 1\nport: 2\n", [](Config& c) { c.Port = 2; }},
      {"port: bad\nport: 2\n", [](Config& c) { c.Port = 2; }},
      {"log: {level: debug}\nlog: {max_size: 1MB}\n", [](Config& c) { c.Logging.MaxSize = "1MB"; }},
  };
  for (const auto& c : cases) {
    Config want = defaultConfig;
    c.want(want);
    auto got = Decode(c.doc);
    // A refused document ends the test at once, printing the document and its error text.
    ASSERT_TRUE(got) << c.doc << "\n" << got.error().Text();
    // Comparing Dump texts checks every field, including those the case leaves at their defaults.
    EXPECT_EQ(Dump(*got), Dump(want)) << c.doc;
  }
}

// Parse errors come back as the parser's text, with EOF for a document holding nothing, a
// comment-only one included; type errors come back as the unmarshal error list. The cases also pin
// the cut at 10 bytes, the YAML 1.1 boolean spellings, the refused day and week units, and a
// non-scalar key.
TEST(DecodeYaml, RefusesWithExactTexts) {
  static const struct {
    std::string_view doc;
    std::string_view error;
  } cases[] = {
      {"", "EOF"},
      {"\n\n# nothing but a comment\n", "EOF"},
      {"a: b: c\n", "yaml: line 1: mapping values are not allowed in this context"},
      {"log:\n  level: debug\n bad: x\n", "yaml: line 3: did not find expected key"},
      {"port: 1\nkey with no colon\n", "yaml: line 3: could not find expected ':'"},
      {"port: [1, 2\n", "yaml: line 2: did not find expected ',' or ']'"},
      {"port: *nope\n", "yaml: line 1: unknown anchor 'nope' referenced"},
      {"port: abc", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `abc` into int"},
      {"port: \"80\"", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `80` into int"},
      {"port: true", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!bool `true` into int"},
      {"port: 2001-12-14", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!timestamp `2001-12-14` into int"},
      {"port: 9223372036854775808", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!int `9223372...` into int"},
      {"port: 1e19", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!float `1e19` into int"},
      {"port: .nan", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!float `.nan` into int"},
      {"port: {a: 1}", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!map into int"},
      {"port:\n  - 1", "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!seq into int"},
      {"port: !local 5", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !local `5` into int"},
      // The value is cut to 7 bytes only when it is longer than 10.
      {"address: [x]\nport: abcdefghij\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into string\n"
       "  line 2: cannot unmarshal !!str `abcdefghij` into int"},
      {"port: abcdefghijk", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `abcdefg...` into int"},
      {"tcp:\n  tcpv6: 1\n", "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!int `1` into bool"},
      {"tcp: {simple: 'yes'}", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `yes` into bool"},
      {"tcp: {simple: yEs}", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `yEs` into bool"},
      {"log:\n  max_age: 7d\n", "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `7d` into duration"},
      {"log: {max_age: 1w}", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `1w` into duration"},
      {"log: {max_age: '604800'}",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `604800` into duration"},
      {"log: {max_age: yes}", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!bool `yes` into duration"},
      {"log: 5", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!int `5` into logging.Config"},
      {"tcp: [a]", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into config.TCPConfig"},
      {"just text", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `just text` into config.Config"},
      {"- 1", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into config.Config"},
      {"? [port]\n: 1\n", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into string"},
  };
  for (const auto& c : cases) {
    auto got = Decode(c.doc);
    // Every case must fail; its text is compared exactly, headers and indentation included.
    ASSERT_FALSE(got) << c.doc;
    EXPECT_EQ(got.error().Text(), c.error) << c.doc;
  }
}

TEST(DecodeYaml, TypeErrorsKeepTheFieldsThatDecode) {
  Config c = defaultConfig;
  auto s = DecodeYaml(
      "port: abc\n"
      "address: 10.0.0.1\n"
      "tcp:\n"
      "  tcpv6: maybe\n"
      "  port: 7\n"
      "log:\n"
      "  max_age: 7d\n"
      "  level: debug\n",
      c);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(),
            "yaml: unmarshal errors:\n"
            "  line 1: cannot unmarshal !!str `abc` into int\n"
            "  line 4: cannot unmarshal !!str `maybe` into bool\n"
            "  line 7: cannot unmarshal !!str `7d` into duration");
  // Only the fields whose values decoded change (address, tcp.port and log.level); port, tcpv6 and
  // max_age keep their defaults.
  Config want = defaultConfig;
  want.Address = "10.0.0.1";
  want.TCP.Port = 7;
  want.Logging.Level = "debug";
  EXPECT_EQ(Dump(c), Dump(want));
}

// Decoding straight into a section record touches only the keys given.
TEST(DecodeYaml, SectionRecordsDecodeOverWhatTheyHold) {
  logging::Config log{.Level = "warn", .LogPath = "/x.log", .MaxSize = "1KB", .MaxAge = 1s};
  // 2m becomes 2min, while LogPath and MaxSize keep the values set above.
  ASSERT_TRUE(DecodeYaml("level: debug\nmax_age: 2m\n", log));
  EXPECT_EQ(log.Level, "debug");
  EXPECT_EQ(log.LogPath, "/x.log");
  EXPECT_EQ(log.MaxSize, "1KB");
  EXPECT_EQ(log.MaxAge, 2min);

  TCPConfig tcp{.TCPv6 = false, .Simple = true, .Port = 3, .Duration = 4};
  ASSERT_TRUE(DecodeYaml("port: 9\n", tcp));
  // Port 9 replaces 3, while Simple and Duration keep true and 4.
  EXPECT_EQ(tcp, (TCPConfig{.TCPv6 = false, .Simple = true, .Port = 9, .Duration = 4}));
  // A null document resets the whole TCPConfig to its zero values, Simple and Duration included.
  ASSERT_TRUE(DecodeYaml("~", tcp));
  EXPECT_EQ(tcp, (TCPConfig{.TCPv6 = false, .Simple = false, .Port = 0, .Duration = 0}));
}

// Reads the file's bytes in binary mode, so no line-ending translation changes what is compared.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each tests/testdata/config/<name>.yaml comes with <name>.err, the exact error, or
// <name>.want, the decoded record over the defaults in the form Dump writes.
TEST(DecodeYaml, TestdataFiles) {
  // The directory is taken relative to CONNTALLY_SOURCE_DIR.
  const std::filesystem::path dir = std::filesystem::path(CONNTALLY_SOURCE_DIR) / "tests/testdata/config";
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::filesystem::path& path = entry.path();
    // Only .yaml files are inputs; their .err and .want companions are skipped here.
    if (path.extension() != ".yaml") continue;
    ++files;
    // Drops one trailing newline, so expected files may end with one; a second newline would
    // remain and fail the comparison.
    auto trimmed = [](std::string s) {
      if (!s.empty() && s.back() == '\n') s.pop_back();
      return s;
    };
    auto got = Decode(ReadFile(path));
    // replace_extension works on a copy, so path still names the .yaml file.
    auto err = std::filesystem::path(path).replace_extension(".err");
    auto want = std::filesystem::path(path).replace_extension(".want");
    // When both companions exist, the .err file wins: the document must then fail with exactly its
    // text.
    if (std::filesystem::exists(err)) {
      ASSERT_FALSE(got) << path;
      EXPECT_EQ(got.error().Text(), trimmed(ReadFile(err))) << path;
    } else {
      // A .yaml file with neither companion fails instead of passing unchecked.
      ASSERT_TRUE(std::filesystem::exists(want)) << path << " has neither .err nor .want";
      ASSERT_TRUE(got) << path << ": " << got.error().Text();
      EXPECT_EQ(Dump(*got), trimmed(ReadFile(want))) << path;
    }
  }
  // At least one .yaml file must have been found, so an empty directory cannot pass unnoticed.
  EXPECT_GT(files, 0);
}

}  // namespace
}  // namespace conntally::config
