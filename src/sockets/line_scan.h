// Line scanning: where one line of a socket table ends and where its first fields lie.
//
// A field is a run of bytes other than white space (" \t\n\v\f\r"); the text from the first
// "#" of a line on holds no field. The scanner looks at the line 64 bytes at a time, with
// vector compares where the target has them, so a row as the kernel writes it (150 bytes)
// costs three steps rather than a loop over its bytes. Used by the table decoder; exposed
// for its tests. Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace conntally::sockets::internal {

// A table row needs this many fields; the scanner records no more.
inline constexpr int kFieldsNeeded = 12;

struct ScannedLine {
  std::size_t length;  // bytes before the line break, or up to the end of the table
  std::size_t next;    // offset of the following line (past its line break)
  int fields;          // fields found before the first "#", at most kFieldsNeeded
  std::size_t begin[kFieldsNeeded];
  std::size_t end[kFieldsNeeded];

  std::string_view Field(const char* line, int i) const { return {line + begin[i], end[i] - begin[i]}; }
};

// Scans the line that starts at `line`; the table ends at `table_end` (> line). Bytes past
// the table's end are never read.
void ScanLine(const char* line, const char* table_end, ScannedLine* out);

// One bit per byte of a 64-byte chunk (bit i for byte i): white space, "#", line feed.
struct ChunkMasks {
  std::uint64_t space;
  std::uint64_t comment;
  std::uint64_t newline;

  friend bool operator==(const ChunkMasks&, const ChunkMasks&) = default;
};

// The classification ScanLine uses, and the same done byte by byte; they must agree.
ChunkMasks ClassifyChunk(const char* chunk);
ChunkMasks ClassifyChunkPortable(const char* chunk);

}  // namespace conntally::sockets::internal
