#include "util/file_exists.h"

#include <sys/stat.h>

#include <string>

namespace conntally::util {

bool FileExists(std::string_view path) {
  // The system call reads a NUL-terminated path: one with a NUL inside cannot exist.
  if (path.find('\0') != std::string_view::npos) return false;
  const std::string p(path);
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace conntally::util
