#include "prom/gzip.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>

#include <fmt/format.h>
#include <isa-l/igzip_lib.h>

#include "util/object_pool.h"

namespace conntally::prom {

namespace {

constexpr int kLevel = 1;
// The level's working memory (hash table and match buffer): the small size compresses
// these bodies as fast and as well as the library's larger ones.
constexpr std::size_t kLevelBuffer = ISAL_DEF_LVL1_SMALL;
// The output starts with room for this much plus a sixteenth of the input (the text
// formats compress far better than that) and doubles while deflate asks for more.
constexpr std::size_t kFirstOutput = 4096;

// A deflate state and its level's working memory, about 170 KiB together, kept between
// bodies: allocating them afresh would cost every scrape fresh pages.
struct Deflater {
  isal_zstream stream;
  std::unique_ptr<std::uint8_t[]> level_buffer = std::make_unique<std::uint8_t[]>(kLevelBuffer);
};

// Two are kept, as many as bodies can be compressed at once on two cores.
util::ObjectPool<Deflater>& Deflaters() {
  static auto* const pool = new util::ObjectPool<Deflater>(2, [] { return std::make_unique<Deflater>(); });
  return *pool;
}

}  // namespace

util::Result<std::string> Gzip(std::string_view data) {
  // The whole input must fit in the library's 32-bit counts.
  if (data.size() > std::numeric_limits<std::uint32_t>::max() / 2) return util::Fail("gzip: body too large");
  auto deflater = Deflaters().Take();
  isal_zstream& stream = deflater->stream;
  isal_deflate_init(&stream);
  stream.gzip_flag = IGZIP_GZIP;
  stream.level = kLevel;
  stream.level_buf = deflater->level_buffer.get();
  stream.level_buf_size = kLevelBuffer;
  stream.end_of_stream = 1;
  stream.flush = NO_FLUSH;
  stream.next_in = reinterpret_cast<std::uint8_t*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<std::uint32_t>(data.size());

  std::string out;
  std::size_t produced = 0;
  out.resize(kFirstOutput + data.size() / 16);
  for (;;) {
    stream.next_out = reinterpret_cast<std::uint8_t*>(out.data() + produced);
    stream.avail_out = static_cast<std::uint32_t>(
        std::min<std::size_t>(out.size() - produced, std::numeric_limits<std::uint32_t>::max()));
    const std::uint32_t room = stream.avail_out;
    const int rc = isal_deflate(&stream);
    produced += room - stream.avail_out;
    if (rc != COMP_OK) return util::Fail(fmt::format("gzip: deflate failed ({})", rc));
    if (stream.internal_state.state == ZSTATE_END) break;
    // Not done: deflate stops only once the output is full.
    if (stream.avail_out != 0) return util::Fail("gzip: deflate stopped before the end");
    out.resize(2 * out.size());
  }
  out.resize(produced);
  return out;
}

}  // namespace conntally::prom
