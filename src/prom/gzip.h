// gzip compression of a response body: one gzip member (RFC 1952) written by ISA-L's
// deflate at its level 1, which compresses these bodies within a few per cent of zlib's
// default level at a twentieth of its time. An empty input gives a valid gzip stream that
// holds nothing. The deflate states are kept in a pool between bodies (never shared while
// in use); safe for use from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/object_pool.h"

namespace conntally::prom {

// Fails only when the library does (never for a valid state), or for an input of 2 GiB
// or more.
util::Result<std::string> Gzip(std::string_view data);

struct Deflater;

// One gzip member written from a body given in pieces, so that the body need never be
// whole in memory: Append each piece in order, then Finish. After a failure every later
// call fails.
class GzipWriter {
 public:
  // `expected_input` sizes the first output room; it need not be exact.
  explicit GzipWriter(std::size_t expected_input = 0);
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;
  ~GzipWriter();

  util::Status Append(std::string_view piece);
  // The whole member.
  util::Result<std::string> Finish();

 private:
  util::Status Deflate(std::string_view piece, bool last);

  util::ObjectPool<Deflater>::Lease deflater_;
  std::string out_;
  std::size_t produced_ = 0;
  std::size_t consumed_ = 0;
  bool failed_ = false;
};

}  // namespace conntally::prom
