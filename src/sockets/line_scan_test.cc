/*
 * Tests the line scanner against simple definitions. One test compares the vector and byte-by-byte
 * classifiers for every byte value at every position over three backgrounds, then pins the masks
 * for a known prefix. Another checks ScanLine against Split, a direct string split, on random
 * lines held in heap buffers of exactly their size. A third scans a row as the kernel writes it.
 */
#include "sockets/line_scan.h"

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace conntally::sockets::internal {
namespace {

TEST(ClassifyChunkTest, AgreesWithByteByByteForEveryByteAtEveryPosition) {
  char chunk[64];
  for (int b = 0; b < 256; ++b) {
    // A letter, a space and a byte from 0x80 on are used as backgrounds, so each byte must be
    // classed on its own and high bytes are not taken for controls.
    for (char background : {'a', ' ', '\xff'}) {
      for (int at = 0; at < 64; ++at) {
        std::memset(chunk, background, sizeof chunk);
        chunk[at] = static_cast<char>(b);
        ASSERT_EQ(ClassifyChunk(chunk), ClassifyChunkPortable(chunk)) << "byte " << b << " at " << at;
      }
    }
  }
  std::memcpy(chunk, " \t\n\v\f\r#\x85\xa0\x08\x0e!", 12);
  const ChunkMasks m = ClassifyChunkPortable(chunk);
  // The first six bytes are white space; 0x85, 0xa0, 0x08 and 0x0e lie outside 9..13 and are not.
  EXPECT_EQ(m.space & 0xfff, 0b000000111111u);
  EXPECT_EQ(m.comment & 0xfff, 0b000001000000u);
  EXPECT_EQ(m.newline & 0xfff, 0b000000000100u);
}

struct Reference {
  std::size_t length;
  std::vector<std::string_view> fields;  // at most kFieldsNeeded
};

// The plain definition: the line up to its line feed, cut at "#", split at white space.
Reference Split(std::string_view table) {
  Reference r;
  // find returns npos when there is no line feed, and min turns that into the whole text.
  r.length = std::min(table.find('\n'), table.size());
  std::string_view line = table.substr(0, r.length);
  line = line.substr(0, line.find('#'));
  const auto is_space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  std::size_t i = 0;
  while (r.fields.size() < kFieldsNeeded) {
    while (i < line.size() && is_space(line[i])) ++i;
    if (i == line.size()) break;
    const std::size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    r.fields.push_back(line.substr(start, i - start));
  }
  return r;
}

// Random lines across chunk boundaries, in buffers of exactly their size so that a read
// past the table's end is caught by the address sanitizer.
TEST(ScanLineTest, MatchesThePlainDefinition) {
  std::mt19937 rng(20240603);
  // Repeated letters, digits and spaces make fields common among the picks; '#', line feeds and
  // high bytes appear once each.
  static const char kAlphabet[] = "aaaaaaa0000000F::::        \t\r\v\f#\n\x85\xa0\xff";
  // sizeof kAlphabet - 2 keeps the terminating NUL out of the picks.
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kAlphabet - 2), length(0, 300);
  for (int round = 0; round < 20000; ++round) {
    const std::size_t n = 1 + length(rng);
    auto table = std::make_unique<char[]>(n);
    for (std::size_t i = 0; i < n; ++i) table[i] = kAlphabet[pick(rng)];
    const std::string_view text(table.get(), n);

    ScannedLine scan;
    ScanLine(table.get(), table.get() + n, &scan);
    const Reference want = Split(text);
    ASSERT_EQ(scan.length, want.length) << round;
    // next is one past the line feed, capped at the table's size when there is no line feed.
    ASSERT_EQ(scan.next, std::min(want.length + 1, n)) << round;
    ASSERT_EQ(scan.fields, static_cast<int>(want.fields.size())) << round;
    for (int f = 0; f < scan.fields; ++f) {
      // Comparing data() pointers checks the offsets, not only that the texts are equal.
      ASSERT_EQ(scan.Field(table.get(), f).data(), want.fields[f].data()) << round << " field " << f;
      ASSERT_EQ(scan.Field(table.get(), f), want.fields[f]) << round << " field " << f;
    }
  }
}

TEST(ScanLineTest, KernelRow) {
  const std::string table =
      "   1: 0500000A:01BB 0200000A:D431 01 00000000:00000000 00:00000000 00000000     0        0 40001 1 "
      "0000000000000000 20 4 30 10 -1           \nnext";
  ScannedLine scan;
  ScanLine(table.data(), table.data() + table.size(), &scan);
  EXPECT_EQ(scan.length, table.find('\n'));
  EXPECT_EQ(scan.next, table.find('\n') + 1);
  ASSERT_EQ(scan.fields, kFieldsNeeded);
  EXPECT_EQ(scan.Field(table.data(), 0), "1:");
  EXPECT_EQ(scan.Field(table.data(), 9), "40001");
  EXPECT_EQ(scan.Field(table.data(), 11), "0000000000000000");
}

}  // namespace
}  // namespace conntally::sockets::internal
