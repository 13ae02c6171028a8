// Error: the value every fallible operation returns in place of its result.
//
// An Error carries one text, already worded the way the daemon's messages print it
// ("open /var/log/x.log: No such file or directory"). Layers return
// std::expected<T, Error>; the caller decides whether to log, wrap or pass it on.
// Errors are plain values: copyable, comparable, safe to hand between threads.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace conntally::util {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}

  // "<op> <path>: <system reason for errnum>", the form of every file-system error.
  static Error FromErrno(std::string_view op, std::string_view path, int errnum);

  const std::string& Text() const { return text_; }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string text_;
};

template <typename T>
using Result = std::expected<T, Error>;

// Success or an error, for operations without a result.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string text) { return std::unexpected(Error(std::move(text))); }

}  // namespace conntally::util

template <>
struct fmt::formatter<conntally::util::Error> : fmt::formatter<std::string_view> {
  auto format(const conntally::util::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};
