#include "prom/gzip.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>
#include <zlib.h>

namespace conntally::prom {

namespace {

constexpr int kGzipWindowBits = 15 + 16;  // the largest window, with the gzip wrapper
constexpr int kMemLevel = 8;
// The output starts with room for this much plus a sixteenth of the input (the text
// formats compress far better than that) and doubles while deflate asks for more.
constexpr std::size_t kFirstOutput = 4096;

// One deflate state per thread, set up on first use and reset for every body: setting up
// allocates and clears about 270 KiB, which would otherwise cost every scrape, even one
// with an empty body, fresh pages.
class ThreadDeflater {
 public:
  ThreadDeflater() = default;
  ThreadDeflater(const ThreadDeflater&) = delete;
  ThreadDeflater& operator=(const ThreadDeflater&) = delete;
  ~ThreadDeflater() {
    if (ready_) deflateEnd(&stream_);
  }

  // The state, reset to the start of a new gzip member; null with the error code when
  // zlib fails.
  z_stream* Begin(int* rc) {
    if (!ready_) {
      stream_ = z_stream{};
      *rc = deflateInit2(&stream_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, kMemLevel,
                         Z_DEFAULT_STRATEGY);
      if (*rc != Z_OK) return nullptr;
      ready_ = true;
      return &stream_;
    }
    *rc = deflateReset(&stream_);
    return *rc == Z_OK ? &stream_ : nullptr;
  }

 private:
  z_stream stream_{};
  bool ready_ = false;
};

thread_local ThreadDeflater tls_deflater;

}  // namespace

util::Result<std::string> Gzip(std::string_view data) {
  // The whole input must fit in one zlib call.
  if (data.size() > std::numeric_limits<uInt>::max() / 2) return util::Fail("gzip: body too large");
  int rc = Z_OK;
  z_stream* stream = tls_deflater.Begin(&rc);
  if (stream == nullptr) return util::Fail(fmt::format("gzip: {}", zError(rc)));
  stream->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream->avail_in = static_cast<uInt>(data.size());

  std::string out;
  std::size_t produced = 0;
  out.resize(kFirstOutput + data.size() / 16);
  for (;;) {
    stream->next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    stream->avail_out = static_cast<uInt>(std::min<std::size_t>(out.size() - produced, std::numeric_limits<uInt>::max()));
    const uInt room = stream->avail_out;
    rc = deflate(stream, Z_FINISH);
    produced += room - stream->avail_out;
    if (rc == Z_STREAM_END) break;
    // Z_OK or Z_BUF_ERROR with the output full: more room; anything else is a failure.
    if ((rc != Z_OK && rc != Z_BUF_ERROR) || produced < out.size()) {
      return util::Fail(fmt::format("gzip: {}", zError(rc)));
    }
    out.resize(2 * out.size());
  }
  out.resize(produced);
  return out;
}

}  // namespace conntally::prom
