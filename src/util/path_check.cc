/*
 * PathErrno flags any NUL byte with EINVAL, and CheckPath turns that into an Error worded through
 * Error::FromErrno.
 */
#include "util/path_check.h"

#include <cerrno>

namespace conntally::util {

int PathErrno(std::string_view path) { return path.find('\0') == std::string_view::npos ? 0 : EINVAL; }

Status CheckPath(std::string_view op, std::string_view path) {
  if (const int err = PathErrno(path); err != 0) return std::unexpected(Error::FromErrno(op, path, err));
  return {};
}

}  // namespace conntally::util
