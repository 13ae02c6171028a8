#include "prom/gzip.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>

#include <fmt/format.h>
#include <isa-l/igzip_lib.h>

namespace conntally::prom {

// A deflate state and its level's working memory, about 170 KiB together, kept between
// bodies: allocating them afresh would cost every scrape fresh pages.
struct Deflater {
  isal_zstream stream;
  std::unique_ptr<std::uint8_t[]> level_buffer;
};

namespace {

constexpr int kLevel = 1;
// The level's working memory (hash table and match buffer): the small size compresses
// these bodies as fast and as well as the library's larger ones.
constexpr std::size_t kLevelBuffer = ISAL_DEF_LVL1_SMALL;
// The output starts with room for this much plus a sixteenth of the input (the text
// formats compress far better than that) and doubles while deflate asks for more.
constexpr std::size_t kFirstOutput = 4096;
// The library counts in 32 bits.
constexpr std::size_t kMaxInput = std::numeric_limits<std::uint32_t>::max() / 2;

// Two are kept, as many as bodies can be compressed at once on two cores.
util::ObjectPool<Deflater>& Deflaters() {
  static auto* const pool = new util::ObjectPool<Deflater>(2, [] {
    auto deflater = std::make_unique<Deflater>();
    deflater->level_buffer = std::make_unique<std::uint8_t[]>(kLevelBuffer);
    return deflater;
  });
  return *pool;
}

}  // namespace

GzipWriter::GzipWriter(std::size_t expected_input) : deflater_(Deflaters().Take()) {
  isal_zstream& stream = deflater_->stream;
  isal_deflate_init(&stream);
  stream.gzip_flag = IGZIP_GZIP;
  stream.level = kLevel;
  stream.level_buf = deflater_->level_buffer.get();
  stream.level_buf_size = kLevelBuffer;
  stream.flush = NO_FLUSH;
  out_.resize(kFirstOutput + std::min(expected_input, kMaxInput) / 16);
}

GzipWriter::~GzipWriter() = default;

util::Status GzipWriter::Deflate(std::string_view piece, bool last) {
  if (failed_) return util::Fail("gzip: an earlier piece failed");
  if (piece.size() > kMaxInput - consumed_) {
    failed_ = true;
    return util::Fail("gzip: body too large");
  }
  consumed_ += piece.size();
  isal_zstream& stream = deflater_->stream;
  stream.next_in = reinterpret_cast<std::uint8_t*>(const_cast<char*>(piece.data()));
  stream.avail_in = static_cast<std::uint32_t>(piece.size());
  stream.end_of_stream = last ? 1 : 0;
  for (;;) {
    stream.next_out = reinterpret_cast<std::uint8_t*>(out_.data() + produced_);
    stream.avail_out = static_cast<std::uint32_t>(
        std::min<std::size_t>(out_.size() - produced_, std::numeric_limits<std::uint32_t>::max()));
    const std::uint32_t room = stream.avail_out;
    const int rc = isal_deflate(&stream);
    produced_ += room - stream.avail_out;
    if (rc != COMP_OK) {
      failed_ = true;
      return util::Fail(fmt::format("gzip: deflate failed ({})", rc));
    }
    // Done with this piece once it is all taken in and, for the last, the member ended;
    // deflate stops short of that only when the output is full.
    if (last ? stream.internal_state.state == ZSTATE_END : stream.avail_in == 0) return {};
    if (stream.avail_out != 0) {
      failed_ = true;
      return util::Fail("gzip: deflate stopped before the end");
    }
    out_.resize(2 * out_.size());
  }
}

util::Status GzipWriter::Append(std::string_view piece) {
  if (piece.empty() && !failed_) return {};
  return Deflate(piece, false);
}

util::Result<std::string> GzipWriter::Finish() {
  if (auto st = Deflate({}, true); !st) return std::unexpected(st.error());
  out_.resize(produced_);
  failed_ = true;  // nothing may follow the member's end
  return std::move(out_);
}

util::Result<std::string> Gzip(std::string_view data) {
  if (data.size() > kMaxInput) return util::Fail("gzip: body too large");
  GzipWriter writer(data.size());
  if (auto st = writer.Append(data); !st) return std::unexpected(st.error());
  return writer.Finish();
}

}  // namespace conntally::prom
