// A bcrypt hash of the password "s3cret" at cost 4, the lowest cost, so that tests that
// check it spend little time hashing.
#pragma once

#include <string_view>

namespace conntally::web {

inline constexpr std::string_view kHash = "$2b$04$abcdefghijklmnopqrstuuLZYjhNQAOdpbzt4WxWlUHjv1wsyH5DG";

}  // namespace conntally::web
