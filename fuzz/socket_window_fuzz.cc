// Fuzz target: the socket-table file reader across the end of its read window.
//
// The reader takes a table file in reads of one window (256 KiB) and decodes the complete
// lines of each at once, carrying an incomplete last line over to the next read; a line
// that outgrows the longest allowed one ends the read. Here the input is placed at the end
// of a file whose first bytes are valid filler, so that the window ends inside the input
// (where exactly depends on the input), and the reader must give what the in-memory
// decoder gives for the whole file: the same rows or the same error. The filler's last
// row has no line break and falls 64 bytes short of the longest line, so the input's first
// line continues it and a first line longer than that makes the line too long.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "memory_file.h"
#include "sockets/conn_entry.h"
#include "sockets/table.h"

namespace {

using namespace conntally::sockets;
using Rows = conntally::util::Result<std::vector<ConnEntry>>;

// The reader's window; the property holds for any size, this one puts the window's end
// inside the input.
constexpr std::size_t kWindow = 256 * 1024;

constexpr std::string_view kRow =
    "   0: 0500000A:01BB 0200000A:D431 01 00000000:00000000 00:00000000 00000000     0        0 40001 1 0";

// Appends a row padded with spaces to `length` bytes, line break not counted.
void AppendPadded(std::string* out, std::string_view start, std::size_t length) {
  out->append(start);
  out->append(length - start.size(), ' ');
}

// Appends filler of exactly `size` bytes (more than kMaxLineLength + 64): a header and
// rows of near-equal length, each at most the longest line, the last one without its
// line break.
void AppendFiller(std::string* out, std::size_t size) {
  const std::size_t last = kMaxLineLength - 64;
  const std::size_t rest = size - last;  // the lines before the last, line breaks included
  const std::size_t lines = (rest + kMaxLineLength) / (kMaxLineLength + 1);
  for (std::size_t i = 0; i < lines; ++i) {
    const std::size_t length = rest / lines + (i < rest % lines ? 1 : 0) - 1;
    AppendPadded(out, i == 0 ? "  sl  local_address rem_address   st" : kRow, length);
    *out += '\n';
  }
  AppendPadded(out, kRow, last);
}

std::uint32_t Hash(std::string_view bytes) {
  std::uint32_t h = 2166136261u;
  for (char c : bytes) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto* file = new conntally::fuzz::MemoryFile();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (size > kWindow / 2) return 0;

  // The window ends `inside` bytes into the input.
  const std::size_t inside = size == 0 ? 0 : Hash(input) % (size + 1);
  // One buffer for every input: large allocations are costly under the sanitizers.
  static auto* buffer = new std::string();
  std::string& table = *buffer;
  table.clear();
  AppendFiller(&table, kWindow - inside);
  table += input;

  const Rows whole = ParseTable(table, acceptAll);
  file->Write(table);
  const Rows read = ReadTable(file->path(), acceptAll);
  FUZZ_CHECK(whole.has_value() == read.has_value());
  if (whole) {
    FUZZ_CHECK(*whole == *read);
  } else {
    FUZZ_CHECK(whole.error() == read.error());
  }
  return 0;
}
