#include "util/error.h"

#include <cstring>

namespace conntally::util {

Error Error::FromErrno(std::string_view op, std::string_view path, int errnum) {
  char buf[256];
  // The GNU strerror_r returns the text, which may or may not live in buf.
  const char* reason = strerror_r(errnum, buf, sizeof buf);
  return Error(fmt::format("{} {}: {}", op, path, reason));
}

}  // namespace conntally::util
