#include "logging/file_rotator.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <fmt/format.h>

#include "util/path_check.h"

namespace conntally::logging {
namespace {

using util::Error;

// The system calls of the rotator. A path holding a NUL byte names no file: each call
// then fails with EINVAL, as the system fails a bad argument, rather than reaching the
// file named by the part before the NUL.
bool Refused(const std::string& path) {
  const int err = util::PathErrno(path);
  if (err != 0) errno = err;
  return err != 0;
}

int Stat(const std::string& path, struct stat* st) { return Refused(path) ? -1 : ::stat(path.c_str(), st); }

int Open(const std::string& path, int flags, mode_t mode = 0) {
  return Refused(path) ? -1 : ::open(path.c_str(), flags | O_CLOEXEC, mode);
}

int Rename(const std::string& from, const std::string& to) {
  return Refused(from) || Refused(to) ? -1 : ::rename(from.c_str(), to.c_str());
}

int Unlink(const std::string& path) { return Refused(path) ? -1 : ::unlink(path.c_str()); }

// Everything before the last path element; "." when there is none.
std::string DirectoryOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// mkdir -p with mode 0755 (less the umask). Errors are the caller's to ignore.
void MakeDirectories(const std::string& dir) {
  for (std::size_t i = 1; i <= dir.size(); ++i) {
    if (i == dir.size() || dir[i] == '/') {
      const std::string prefix = dir.substr(0, i);
      ::mkdir(prefix.c_str(), 0755);
    }
  }
}

std::chrono::system_clock::time_point ModificationTime(const struct stat& st) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                      std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

}  // namespace

FileRotator::FileRotator(std::string path, std::int64_t max_size, std::chrono::nanoseconds max_age, Clocks clocks)
    : basePath_(std::move(path)), maxSize_(max_size), maxAge_(max_age), clocks_(std::move(clocks)) {
  if (!clocks_.wall) clocks_.wall = [] { return std::chrono::system_clock::now(); };
  if (!clocks_.monotonic) clocks_.monotonic = [] { return std::chrono::steady_clock::now(); };
  const std::string dir = DirectoryOf(basePath_);
  struct stat st;
  if (Stat(dir, &st) != 0 && errno == ENOENT) MakeDirectories(dir);
}

FileRotator::~FileRotator() {
  if (current_ >= 0) ::close(current_);
}

std::shared_ptr<FileRotator> NewFileRotator(std::string path, std::int64_t max_size, std::chrono::nanoseconds max_age) {
  return std::make_shared<FileRotator>(std::move(path), max_size, max_age);
}

std::string FileRotator::getLogPath(int i) const { return fmt::format("{}.{}", basePath_, i); }

void FileRotator::StartNow() {
  size_ = 0;
  startMono_ = clocks_.monotonic();
}

util::Status FileRotator::setupCurrent() {
  struct stat st;
  if (current_ >= 0) {
    // A file removed from its path (its directory deleted, say) would swallow every later
    // record unseen: let it go and open the path anew.
    if (::fstat(current_, &st) != 0 || st.st_nlink != 0) return {};
    ::close(std::exchange(current_, -1));
  }
  if (Stat(basePath_, &st) != 0) {
    const int err = errno;
    if (err != ENOENT) return std::unexpected(Error::FromErrno("stat", basePath_, err));
    int fd = Open(basePath_, O_RDWR | O_CREAT | O_TRUNC, 0666);
    if (fd < 0 && errno == ENOENT) {
      // The directory is gone (removed after the start): made again as at the start.
      MakeDirectories(DirectoryOf(basePath_));
      fd = Open(basePath_, O_RDWR | O_CREAT | O_TRUNC, 0666);
    }
    if (fd < 0) return std::unexpected(Error::FromErrno("open", basePath_, errno));
    current_ = fd;
    StartNow();
    return {};
  }
  const int fd = Open(basePath_, O_WRONLY | O_APPEND);
  if (fd < 0) return std::unexpected(Error::FromErrno("open", basePath_, errno));
  current_ = fd;
  size_ = st.st_size;
  startMono_.reset();
  startWall_ = ModificationTime(st);
  return {};
}

bool FileRotator::shouldRotate() const {
  if (size_ > maxSize_) return true;
  const std::chrono::nanoseconds elapsed =
      startMono_ ? std::chrono::nanoseconds(clocks_.monotonic() - *startMono_)
                 : std::chrono::duration_cast<std::chrono::nanoseconds>(clocks_.wall() - startWall_);
  return elapsed > maxAge_;
}

util::Status FileRotator::rotate() {
  if (current_ >= 0) {
    const int fd = current_;
    // Whatever close reports, the handle is gone: it is never used again.
    current_ = -1;
    if (::close(fd) != 0 && errno != EINTR) return std::unexpected(Error::FromErrno("close", basePath_, errno));
  }
  for (int i = kKeepFiles - 1; i >= 1; --i) {
    const std::string path = getLogPath(i);
    struct stat st;
    if (Stat(path, &st) != 0) continue;
    if (i == kKeepFiles - 1) {
      if (Unlink(path) != 0) return std::unexpected(Error::FromErrno("remove", path, errno));
    } else {
      const std::string next = getLogPath(i + 1);
      if (Rename(path, next) != 0) {
        return std::unexpected(Error::FromErrno("rename", fmt::format("{} {}", path, next), errno));
      }
    }
  }
  const std::string first = getLogPath(1);
  if (Rename(basePath_, first) != 0) {
    return std::unexpected(Error::FromErrno("rename", fmt::format("{} {}", basePath_, first), errno));
  }
  const int fd = Open(basePath_, O_RDWR | O_CREAT | O_TRUNC, 0666);
  if (fd < 0) return std::unexpected(Error::FromErrno("open", basePath_, errno));
  current_ = fd;
  StartNow();
  return {};
}

util::Result<std::size_t> FileRotator::Write(std::string_view bytes) {
  if (auto st = setupCurrent(); !st) return std::unexpected(st.error());
  if (shouldRotate()) {
    // After a failed rotation no file is held, so the next write reopens the base file
    // and tries the rotation again.
    if (auto st = rotate(); !st) return std::unexpected(st.error());
  }
  ssize_t n;
  do {
    n = ::write(current_, bytes.data(), bytes.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::unexpected(Error::FromErrno("write", basePath_, errno));
  if (static_cast<std::size_t>(n) != bytes.size()) {
    // A short write means the file system ran out of room part way; the record is lost.
    return std::unexpected(Error::FromErrno("write", basePath_, ENOSPC));
  }
  size_ += n;
  return static_cast<std::size_t>(n);
}

util::Status FileRotator::Close() {
  if (current_ < 0) return {};
  const int fd = current_;
  current_ = -1;
  if (::close(fd) != 0) return std::unexpected(Error::FromErrno("close", basePath_, errno));
  return {};
}

}  // namespace conntally::logging
