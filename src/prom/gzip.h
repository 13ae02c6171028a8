// gzip compression of a response body: one gzip member (RFC 1952) written by ISA-L's
// deflate at its level 1, which compresses these bodies within a few per cent of zlib's
// default level at a twentieth of its time. An empty input gives a valid gzip stream that
// holds nothing. The deflate states are kept in a pool between bodies (never shared while
// in use); safe for use from any thread.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace conntally::prom {

// Fails only when the library does (never for a valid state), or for an input of 2 GiB
// or more.
util::Result<std::string> Gzip(std::string_view data);

}  // namespace conntally::prom
