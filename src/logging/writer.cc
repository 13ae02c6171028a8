/*
 * FdWriter::Write keeps writing after short writes and EINTR until every byte is out. Any other
 * failure becomes an error naming the descriptor.
 */
#include "logging/writer.h"

#include <cerrno>
#include <unistd.h>

namespace conntally::logging {

util::Result<std::size_t> FdWriter::Write(std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Descriptors other than 1 and 2 are named only "fd".
      return std::unexpected(util::Error::FromErrno("write", fd_ == 2 ? "/dev/stderr" : fd_ == 1 ? "/dev/stdout" : "fd", errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return done;
}

}  // namespace conntally::logging
