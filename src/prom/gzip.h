// gzip compression of a response body: one gzip member (RFC 1952) at zlib's default
// level. An empty input gives a valid gzip stream that holds nothing. A large body is
// compressed in two halves at once, the second on the calling thread's companion
// (util::Companion), into one member that any gzip decoder reads as usual.
// Each thread keeps one deflate state for its next body (reset, never shared); safe for use
// from any thread.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace conntally::prom {

// Fails only when zlib does (out of memory, an input of 2 GiB or more).
util::Result<std::string> Gzip(std::string_view data);

}  // namespace conntally::prom
