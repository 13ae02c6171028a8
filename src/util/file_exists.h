// FileExists: whether a path names something the process can query, whatever its kind.
//
// True when the file-status query on the path (following symbolic links) succeeds, so a
// directory counts as present. Every failure counts as absent: no such file, permission
// denied on a parent directory, a path with an embedded NUL byte or one that is too long.
// Stateless; safe from any thread.
#pragma once

#include <string_view>

namespace conntally::util {

bool FileExists(std::string_view path);

}  // namespace conntally::util
