/*
 * Locates, reads and decodes the configuration file into a record. UnpackFile picks the path (the
 * primary one, else the option's file when the option is neither empty nor its default), uses stat
 * to skip directories, opens the file under an Fd guard, reads it whole through ReadAll under a
 * size cap and passes the text to DecodeYaml. Absent files and directories return success with the
 * target untouched; stat, open, read and decode failures are logged and returned with a prefix.
 */
#include "config/unpack.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <fmt/format.h>

#include "config/yaml_decode.h"
#include "logging/log.h"
#include "util/file_exists.h"

namespace conntally::config {
namespace {

using logging::Level;

// Closes a file descriptor when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The whole content of an open file, up to kMaxConfigFileSize bytes.
util::Result<std::string> ReadAll(int fd, const std::string& path) {
  std::string content;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // An interrupted read is retried, not reported.
      if (errno == EINTR) continue;
      return std::unexpected(util::Error::FromErrno("read", path, errno));
    }
    if (n == 0) return content;
    // Checked before appending, so no more than kMaxConfigFileSize bytes are ever held: with full
    // 64 KiB reads, 256 reads reach the cap of 16777216 exactly and the 257th fails, which ends
    // endless sources such as /dev/zero.
    if (content.size() + static_cast<std::size_t>(n) > kMaxConfigFileSize) {
      return util::Fail(fmt::format("read {}: file is larger than {} bytes", path, kMaxConfigFileSize));
    }
    content.append(buf, static_cast<std::size_t>(n));
  }
}

// Decodes the file at `path` into `target`; nothing is changed when it is absent or a
// directory.
template <typename T>
util::Status UnpackFile(T& target, std::string_view config_option) {
  // kPrimaryConfigPath is already clean: no repeated separators, "." or ".." elements.
  std::string path(kPrimaryConfigPath);
  if (!util::FileExists(path)) {
    // The option's default is never tried as a path even when such a file exists, and this warning
    // names the primary path, not the option.
    if (config_option.empty() || config_option == kConfigOptionDefault) {
      logging::Logf(Level::kWarn, "配置文件 {} 不存在，使用默认配置", path);
      return {};
    }
    if (!util::FileExists(config_option)) {
      logging::Logf(Level::kWarn, "配置文件 {} 不存在，使用默认配置", config_option);
      return {};
    }
    path = std::string(config_option);  // as given, not cleaned
  }

  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    const util::Error failure = util::Error::FromErrno("stat", path, errno);
    logging::Logf(Level::kError, "获取文件信息失败: {}", failure);
    return util::Fail(fmt::format("获取文件信息失败: {}", failure));
  }
  if (S_ISDIR(st.st_mode)) {
    logging::Logf(Level::kWarn, "{} 是目录而不是文件，使用默认配置", path);
    return {};
  }

  // O_CLOEXEC keeps the descriptor out of any program started through exec.
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    const util::Error failure = util::Error::FromErrno("open", path, errno);
    logging::Logf(Level::kError, "打开配置文件失败: {}", failure);
    return util::Fail(fmt::format("打开配置文件失败: {}", failure));
  }
  util::Status decoded;
  if (auto content = ReadAll(fd.get(), path)) {
    decoded = DecodeYaml(*content, target);
  } else {
    // A read error, the size cap included, takes the same decode-failure prefix as a YAML error.
    decoded = std::unexpected(content.error());
  }
  if (!decoded) {
    logging::Logf(Level::kError, "解析配置文件失败: {}", decoded.error());
    return util::Fail(fmt::format("解析配置文件失败: {}", decoded.error()));
  }
  return {};
}

}  // namespace

util::Status Unpack(Config& target, std::string_view config_option) {
  // Resetting first means a key the file omits leaves its field at the default, not at whatever
  // the caller held before.
  target = defaultConfig;
  return UnpackFile(target, config_option);
}

util::Status Unpack(logging::Config& target, std::string_view config_option) {
  return UnpackFile(target, config_option);
}

util::Status Unpack(TCPConfig& target, std::string_view config_option) {
  return UnpackFile(target, config_option);
}

}  // namespace conntally::config
