/*
 * Raises this process's soft open-file limit as far as the kernel allows. It reads the hard limit
 * with getrlimit, or the nr_open ceiling when the hard limit is unlimited, and returns the soft
 * limit left in force.
 */
#include "http/open_files.h"

#include <sys/resource.h>

#include <cerrno>
#include <fstream>

namespace conntally::http {

util::Result<std::uint64_t> RaiseOpenFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) {
    return std::unexpected(util::Error::FromErrno("getrlimit", "RLIMIT_NOFILE", errno));
  }
  rlim_t target = lim.rlim_max;
  if (target == RLIM_INFINITY) {
    // Linux refuses an unlimited soft limit for open files; nr_open is the real ceiling.
    std::ifstream in("/proc/sys/fs/nr_open");
    std::uint64_t nr_open = 0;
    // An unreadable or zero nr_open leaves the limit unchanged rather than failing.
    if (!(in >> nr_open) || nr_open == 0) return lim.rlim_cur;
    target = nr_open;
  }
  // The limit is never lowered: a soft limit already at or above the target is returned as is.
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur >= target) return lim.rlim_cur;
  if (lim.rlim_cur == RLIM_INFINITY) return lim.rlim_cur;
  lim.rlim_cur = target;
  if (setrlimit(RLIMIT_NOFILE, &lim) != 0) {
    return std::unexpected(util::Error::FromErrno("setrlimit", "RLIMIT_NOFILE", errno));
  }
  return target;
}

}  // namespace conntally::http
