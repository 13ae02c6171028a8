/*
 * Finds where one table line ends and where its first fields start and end, working 64 bytes at a
 * time. Classify turns a chunk into three bit masks, using SSE2 compares where the target has them
 * and a byte loop otherwise. ScanLine turns the white-space mask into field boundaries by
 * comparing each bit with the one before it, carrying a chunk's last bit into the next chunk. A
 * short final chunk is copied into a buffer padded with line feeds, so no byte past the table is
 * read.
 */
#include "sockets/line_scan.h"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace conntally::sockets::internal {
namespace {

[[gnu::always_inline]] inline ChunkMasks ClassifyBytes(const char* chunk) {
  ChunkMasks m{0, 0, 0};
  for (int i = 0; i < 64; ++i) {
    const char c = chunk[i];
    const std::uint64_t bit = std::uint64_t{1} << i;
    if (c == ' ' || (c >= '\t' && c <= '\r')) m.space |= bit;
    if (c == '#') m.comment |= bit;
    if (c == '\n') m.newline |= bit;
  }
  return m;
}

[[gnu::always_inline]] inline ChunkMasks Classify(const char* chunk) {
#if defined(__SSE2__)
  ChunkMasks m{0, 0, 0};
  for (int k = 0; k < 4; ++k) {
    // The loads are unaligned because a line may start at any offset.
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(chunk + 16 * k));
    // \t..\r are 9..13; bytes from 0x80 on compare as negative and are never white space.
    const __m128i controls =
        _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('\t' - 1)), _mm_cmplt_epi8(v, _mm_set1_epi8('\r' + 1)));
    const __m128i space = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')), controls);
    const __m128i comment = _mm_cmpeq_epi8(v, _mm_set1_epi8('#'));
    const __m128i newline = _mm_cmpeq_epi8(v, _mm_set1_epi8('\n'));
    const int shift = 16 * k;
    // Each movemask yields one bit per byte of the 16, and the shift places those bits at
    // positions 16k to 16k+15 of the chunk's mask.
    m.space |= std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(space))} << shift;
    m.comment |= std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(comment))} << shift;
    m.newline |= std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(newline))} << shift;
  }
  return m;
#else
  return ClassifyBytes(chunk);
#endif
}

}  // namespace

ChunkMasks ClassifyChunk(const char* chunk) { return Classify(chunk); }

ChunkMasks ClassifyChunkPortable(const char* chunk) { return ClassifyBytes(chunk); }

void ScanLine(const char* line, const char* table_end, ScannedLine* out) {
  const std::size_t available = static_cast<std::size_t>(table_end - line);
  int begins = 0;
  int ends = 0;
  bool fields_done = false;
  std::uint64_t before = 1;  // whether the byte before the chunk is white space (or the line start)
  for (std::size_t at = 0;; at += 64) {
    ChunkMasks m;
    // available - at cannot wrap: the loop ends at the first chunk holding a line feed, and a
    // padded chunk always holds one.
    if (available - at >= 64) {
      m = Classify(line + at);
    } else {
      char padded[64];
      std::memset(padded, '\n', sizeof padded);
      std::memcpy(padded, line + at, available - at);
      m = Classify(padded);
    }

    if (!fields_done) {
      std::uint64_t space = m.space;
      const std::uint64_t stop = m.newline | m.comment;
      // From the line feed or "#" on, everything counts as white space.
      if (stop != 0) space |= ~((std::uint64_t{1} << std::countr_zero(stop)) - 1);
      const std::uint64_t shifted = (space << 1) | before;
      before = space >> 63;
      std::uint64_t begin_bits = ~space & shifted;  // a field starts after white space
      // A field begins where a byte is not space and the one before it is; it ends where a byte is
      // space and the one before is not, so end offsets are exclusive.
      std::uint64_t end_bits = space & ~shifted;    // white space after a field ends it
      for (; begin_bits != 0 && begins < kFieldsNeeded; begin_bits &= begin_bits - 1) {
        out->begin[begins++] = at + static_cast<std::size_t>(std::countr_zero(begin_bits));
      }
      for (; end_bits != 0 && ends < kFieldsNeeded; end_bits &= end_bits - 1) {
        out->end[ends++] = at + static_cast<std::size_t>(std::countr_zero(end_bits));
      }
      // After a stop every later byte counts as white space, so no further boundary can appear;
      // after kFieldsNeeded ends, nothing more would be recorded.
      fields_done = stop != 0 || ends == kFieldsNeeded;
    }

    if (m.newline != 0) {
      const std::size_t newline = at + static_cast<std::size_t>(std::countr_zero(m.newline));
      // min caps a line feed that lies in the padding at the table's end.
      out->length = std::min(newline, available);
      out->next = std::min(newline + 1, available);
      // The count of ends is the field count, since each field that begins ends at the line feed
      // at the latest.
      out->fields = ends;
      return;
    }
  }
}

}  // namespace conntally::sockets::internal
