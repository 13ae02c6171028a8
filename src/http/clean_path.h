// CleanPath: the canonical form of a request path, the one the router matches on.
//
// Runs of slashes collapse to one, "." segments vanish, ".." removes the segment before
// it (never climbing above the root), and the result always begins with exactly one
// "/". A trailing slash of the original is kept unless the result is "/" itself; an
// empty path becomes "/". Bytes are taken as they are: percent-escapes are not decoded
// and a backslash is an ordinary character. Pure function; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace conntally::http {

std::string CleanPath(std::string_view path);

}  // namespace conntally::http
