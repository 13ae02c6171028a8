// Writer: a byte sink that takes one whole record per call.
#pragma once

#include <cstddef>
#include <string_view>

#include "util/error.h"

namespace conntally::logging {

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of `bytes` in one system write, or fails.
  virtual util::Result<std::size_t> Write(std::string_view bytes) = 0;
};

// Writes to a file descriptor it does not own (standard error, standard output).
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  util::Result<std::size_t> Write(std::string_view bytes) override;
  int fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace conntally::logging
