/*
 * True when stat succeeds on the path; a text holding a NUL byte is refused before stat.
 */
#include "util/file_exists.h"

#include <sys/stat.h>

#include <string>

#include "util/path_check.h"

namespace conntally::util {

bool FileExists(std::string_view path) {
  if (PathErrno(path) != 0) return false;
  const std::string p(path);
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace conntally::util
