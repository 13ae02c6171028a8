#include "util/unicode_case.h"

#include <clocale>
#include <cwctype>
#include <string>

#include <gtest/gtest.h>

namespace conntally::util {
namespace {

TEST(UnicodeCase, ToLowerMapsEachCodePointToOne) {
  static const struct {
    std::string text;
    std::string want;
  } cases[] = {
      {"INFO Warn debug", "info warn debug"},
      {"ÄÖ", "äö"},
      {"\u212A", "k"},                      // Kelvin sign: 3 bytes become 1
      {"\u212AiB", "kib"},
      {"\u0130NFO", "info"},                // dotted capital I: simply "i", no combining dot
      {"ΣΑΣ", "σασ"},                       // no final-sigma rule
      {"\u01C5\u01C4", "\u01C6\u01C6"},     // title case and upper case of the same digraph
      {"\u023A", "\u2C65"},                 // 2 bytes become 3
      {"\U00010400\U0001E900", "\U00010428\U0001E922"},
      {"中文 ß ǆ", "中文 ß ǆ"},            // nothing to map
      {std::string("A\0B", 3), std::string("a\0b", 3)},
      {"\xff\xc3(\xed\xa0\x80" "A\xe2\x84", "\xff\xc3(\xed\xa0\x80" "a\xe2\x84"},  // invalid bytes kept
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ToLower(c.text), c.want) << testing::PrintToString(c.text);
}

// The generated table against the C library's own case table in its UTF-8 locale, for
// every code point.
TEST(UnicodeCase, SimpleLowerAgreesWithTheCLibrary) {
  const std::string saved = std::setlocale(LC_CTYPE, nullptr);
  if (std::setlocale(LC_CTYPE, "C.UTF-8") == nullptr) GTEST_SKIP() << "no C.UTF-8 locale";
  int differences = 0;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const auto want = static_cast<char32_t>(std::towlower(static_cast<wint_t>(c)));
    if (SimpleLower(c) != want && ++differences <= 10) {
      ADD_FAILURE() << std::hex << "U+" << static_cast<unsigned>(c) << ": " << static_cast<unsigned>(SimpleLower(c))
                    << " != " << static_cast<unsigned>(want);
    }
  }
  std::setlocale(LC_CTYPE, saved.c_str());
  EXPECT_EQ(differences, 0);
}

}  // namespace
}  // namespace conntally::util
