#include "web/read_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "util/path_check.h"

namespace conntally::web {

util::Result<std::string> ReadFile(std::string_view path, std::size_t limit) {
  if (auto checked = util::CheckPath("open", path); !checked) return std::unexpected(checked.error());
  const std::string name(path);
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::unexpected(util::Error::FromErrno("open", path, errno));
  std::string out;
  char chunk[16384];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(util::Error::FromErrno("read", path, err));
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > limit) {
      ::close(fd);
      return util::Fail(fmt::format("read {}: file larger than {} bytes", path, limit));
    }
    out.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace conntally::web
