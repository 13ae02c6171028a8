#include "web/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "util/path_check.h"

namespace conntally::web {
namespace {

// What a file that is neither regular nor a directory is, for the error.
std::string_view KindOf(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "not a regular file";
}

// Success when `mode` is a regular file's.
util::Status CheckRegular(std::string_view path, mode_t mode) {
  if (S_ISREG(mode)) return {};
  if (S_ISDIR(mode)) return std::unexpected(util::Error::FromErrno("read", path, EISDIR));
  return util::Fail(fmt::format("read {}: {}, not a regular file", path, KindOf(mode)));
}

}  // namespace

util::Result<std::string> ReadFile(std::string_view path, std::size_t limit) {
  if (auto checked = util::CheckPath("open", path); !checked) return std::unexpected(checked.error());
  const std::string name(path);
  // Looked at before it is opened, so that opening never touches a device; opened
  // non-blocking, so that a FIFO swapped in between never holds the caller.
  struct stat st {};
  if (::stat(name.c_str(), &st) != 0) return std::unexpected(util::Error::FromErrno("open", path, errno));
  if (auto regular = CheckRegular(path, st.st_mode); !regular) return std::unexpected(regular.error());
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::unexpected(util::Error::FromErrno("open", path, errno));
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(util::Error::FromErrno("read", path, err));
  }
  if (auto regular = CheckRegular(path, st.st_mode); !regular) {
    ::close(fd);
    return std::unexpected(regular.error());
  }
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
