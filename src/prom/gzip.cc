#include "prom/gzip.h"

#include <limits>

#include <fmt/format.h>
#include <zlib.h>

namespace conntally::prom {

namespace {

constexpr int kGzipWindowBits = 15 + 16;  // the largest window, with the gzip wrapper
constexpr int kMemLevel = 8;

}  // namespace

util::Result<std::string> Gzip(std::string_view data) {
  // Input and bound must each fit in one zlib call.
  if (data.size() > std::numeric_limits<uInt>::max() / 2) return util::Fail("gzip: body too large");
  z_stream stream{};
  int rc = deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, kMemLevel, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) return util::Fail(fmt::format("gzip: {}", zError(rc)));
  // deflateBound covers the wrapper, so one call with Z_FINISH completes the stream.
  std::string out(deflateBound(&stream, static_cast<uLong>(data.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  rc = deflate(&stream, Z_FINISH);
  const std::size_t written = stream.total_out;
  deflateEnd(&stream);
  if (rc != Z_STREAM_END) return util::Fail(fmt::format("gzip: {}", zError(rc)));
  out.resize(written);
  return out;
}

}  // namespace conntally::prom
