// FileRotator: the log file, rotated by size and age with four numbered backups.
//
// Each Write appends one whole record with one write call; nothing is buffered. Before
// a write, the base file is rotated when it holds more than `maxSize` bytes or has been
// in use longer than `maxAge` (both strict): base -> .1, .1 -> .2, .2 -> .3, .3 -> .4,
// the old .4 removed, then a new empty base file. The base file is opened at the first
// write, appending to a file left by an earlier run; a directory removed later is made
// again when the file is next opened. A failed open, rotation or write loses that record
// only: the next write tries again from where it failed, so logging resumes by itself
// once the cause is gone.
//
// Not thread-safe: its one user, the service logger, calls it under its own lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "logging/writer.h"
#include "util/error.h"

namespace conntally::logging {

// Files kept, the base file included.
inline constexpr int kKeepFiles = 5;

class FileRotator final : public Writer {
 public:
  struct Clocks {
    std::function<std::chrono::system_clock::time_point()> wall;
    std::function<std::chrono::steady_clock::time_point()> monotonic;
  };

  // Creates the directory of `path` (and missing parents, mode 0755 less the umask) when
  // it does not exist; the result of that is ignored. Opens nothing.
  FileRotator(std::string path, std::int64_t max_size, std::chrono::nanoseconds max_age, Clocks clocks = {});
  ~FileRotator() override;
  FileRotator(const FileRotator&) = delete;
  FileRotator& operator=(const FileRotator&) = delete;

  util::Result<std::size_t> Write(std::string_view bytes) override;
  // Closes the held file, if any.
  util::Status Close();

  // "<basePath>.<i>"
  std::string getLogPath(int i) const;

  // Bytes in the current base file as counted here; for tests.
  std::int64_t size() const { return size_; }
  bool holds_file() const { return current_ >= 0; }

 private:
  util::Status setupCurrent();
  bool shouldRotate() const;
  util::Status rotate();
  void StartNow();

  std::string basePath_;
  std::int64_t maxSize_;
  std::chrono::nanoseconds maxAge_;
  int current_ = -1;  // the held base file, or -1
  std::int64_t size_ = 0;
  // Age is counted on the monotonic clock for a file this process created, and from the
  // wall-clock modification time for a file found at the first write.
  std::optional<std::chrono::steady_clock::time_point> startMono_;
  std::chrono::system_clock::time_point startWall_;
  Clocks clocks_;
};

std::shared_ptr<FileRotator> NewFileRotator(std::string path, std::int64_t max_size, std::chrono::nanoseconds max_age);

}  // namespace conntally::logging
