#include "sockets/table.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "sockets/line_scan.h"
#include "util/quote.h"

namespace conntally::sockets {
namespace {

// ---------------------------------------------------------------------------------------
// Decoding

using internal::kFieldsNeeded;
using internal::ScanLine;
using internal::ScannedLine;

// The width of an IPv4 row as the kernel pads it, line break included.
constexpr std::size_t kTypicalRowWidth = 150;

// Digit values for bases up to 16; 0xff for every other byte.
constexpr std::array<std::uint8_t, 256> MakeDigitValues() {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = 0xff;
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<std::uint8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<std::uint8_t>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) t[c] = static_cast<std::uint8_t>(c - 'A' + 10);
  return t;
}
constexpr std::array<std::uint8_t, 256> kDigitValue = MakeDigitValues();

enum class NumberFault { kNone, kSyntax, kRange };

// Reads an unsigned number of base kBase (10 or 16) that must not exceed kMax: digits
// only, at least one, any number of leading zeros.
template <unsigned kBase, std::uint64_t kMax>
NumberFault ParseUnsigned(std::string_view text, std::uint64_t* value) {
  static_assert(kMax < (std::uint64_t{1} << 48));
  if (text.empty()) return NumberFault::kSyntax;
  std::uint64_t v = 0;
  for (char c : text) {
    const unsigned d = kDigitValue[static_cast<unsigned char>(c)];
    if (d >= kBase) return NumberFault::kSyntax;
    // Once past kMax the value is held at kMax + 1, so long texts cannot wrap around.
    v = v * kBase + d;
    if (v > kMax) v = kMax + 1;
  }
  if (v > kMax) return NumberFault::kRange;
  *value = v;
  return NumberFault::kNone;
}

util::Error NumberError(std::string_view what, std::string_view text, NumberFault fault, unsigned base,
                        int bits) {
  std::string message = fmt::format("netstat: invalid {} ", what);
  util::AppendQuoted(message, text);
  if (fault == NumberFault::kSyntax) {
    message += base == 16 ? ": not a hexadecimal number" : ": not a decimal number";
  } else {
    fmt::format_to(std::back_inserter(message), ": larger than {} bits", bits);
  }
  return util::Error(std::move(message));
}

template <unsigned kBase, int kBits, typename T>
util::Status ParseNumberField(std::string_view what, std::string_view text, T* out) {
  std::uint64_t v = 0;
  const NumberFault fault = ParseUnsigned<kBase, (std::uint64_t{1} << kBits) - 1>(text, &v);
  if (fault != NumberFault::kNone) return std::unexpected(NumberError(what, text, fault, kBase, kBits));
  *out = static_cast<T>(v);
  return {};
}

// Eight hexadecimal digits: a 32-bit word as the kernel printed it; its bytes in the
// host's order are the next four address bytes.
bool ParseAddressWord(const char* digits, std::uint8_t* bytes) {
  std::uint32_t word = 0;
  unsigned invalid = 0;
  for (int i = 0; i < 8; ++i) {
    const unsigned d = kDigitValue[static_cast<unsigned char>(digits[i])];
    invalid |= d;
    word = word << 4 | (d & 0xf);
  }
  if (invalid > 0xf) return false;
  std::memcpy(bytes, &word, sizeof word);
  return true;
}

// Four hexadecimal digits.
bool ParsePortDigits(const char* digits, std::uint16_t* port) {
  unsigned value = 0;
  unsigned invalid = 0;
  for (int i = 0; i < 4; ++i) {
    const unsigned d = kDigitValue[static_cast<unsigned char>(digits[i])];
    invalid |= d;
    value = value << 4 | (d & 0xf);
  }
  *port = static_cast<std::uint16_t>(value);
  return invalid <= 0xf;
}

// "<address>:<port>"; a text after a second ":" is ignored.
util::Status ParseAddressPort(std::string_view field, IpAddress* address, std::uint16_t* port) {
  // The kernel's own forms, 8 or 32 address digits and 4 port digits; anything else, valid
  // or not, takes the general way below.
  if ((field.size() == 13 || field.size() == 37) && field[field.size() - 5] == ':') {
    const std::size_t digits = field.size() - 5;
    IpAddress parsed;
    parsed.size = static_cast<std::uint8_t>(digits / 2);
    bool valid = ParsePortDigits(field.data() + digits + 1, port);
    for (std::size_t i = 0; i < digits; i += 8) valid &= ParseAddressWord(field.data() + i, parsed.bytes.data() + i / 2);
    if (valid) {
      *address = parsed;
      return {};
    }
  }

  // Fields are short: a plain loop beats a library search here.
  std::size_t colon = 0;
  while (colon < field.size() && field[colon] != ':') ++colon;
  if (colon == field.size()) return util::Fail(fmt::format("netstat: not enough fields: {}", field));
  const std::string_view address_part = field.substr(0, colon);
  std::size_t port_end = colon + 1;
  while (port_end < field.size() && field[port_end] != ':') ++port_end;
  const std::string_view port_part = field.substr(colon + 1, port_end - colon - 1);

  if (address_part.size() != 8 && address_part.size() != 32) {
    return util::Fail(fmt::format("netstat: bad formatted string: {}", address_part));
  }
  address->bytes = {};
  address->size = static_cast<std::uint8_t>(address_part.size() / 2);
  for (std::size_t i = 0; i < address_part.size(); i += 8) {
    if (!ParseAddressWord(address_part.data() + i, address->bytes.data() + i / 2)) {
      return std::unexpected(NumberError("address", address_part, NumberFault::kSyntax, 16, 32));
    }
  }
  return ParseNumberField<16, 16>("port", port_part, port);
}

// Decodes one scanned row (not the header) into `entry`.
util::Status ParseRow(const char* line, const ScannedLine& scan, ConnEntry* entry) {
  if (scan.fields < kFieldsNeeded) {
    std::string fields;
    for (int i = 0; i < scan.fields; ++i) {
      if (i != 0) fields += ' ';
      fields += scan.Field(line, i);
    }
    return util::Fail(fmt::format("netstat: not enough fields: {}, [{}]", scan.fields, fields));
  }
  if (auto s = ParseAddressPort(scan.Field(line, 1), &entry->localIP, &entry->localPort); !s) return s;
  if (auto s = ParseAddressPort(scan.Field(line, 2), &entry->remoteIP, &entry->remotePort); !s) return s;
  if (auto s = ParseNumberField<16, 8>("state", scan.Field(line, 3), &entry->state); !s) return s;
  if (auto s = ParseNumberField<10, 32>("uid", scan.Field(line, 7), &entry->uid); !s) return s;
  entry->inode.assign(scan.Field(line, 9));
  return {};
}

// ---------------------------------------------------------------------------------------
// Reading

// A growable byte buffer with uninitialised contents; realloc lets large buffers grow by
// remapping rather than copying.
class ReadBuffer {
 public:
  ReadBuffer() = default;
  ReadBuffer(ReadBuffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), capacity_(std::exchange(other.capacity_, 0)) {}
  ReadBuffer& operator=(ReadBuffer&& other) noexcept {
    if (this != &other) {
      std::free(data_);
      data_ = std::exchange(other.data_, nullptr);
      capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
  }
  ~ReadBuffer() { std::free(data_); }

  char* data() const { return data_; }
  std::size_t capacity() const { return capacity_; }

  // Grows to at least `capacity` bytes, keeping the contents; false when out of memory.
  bool Grow(std::size_t capacity) {
    if (capacity <= capacity_) return true;
    void* grown = std::realloc(data_, capacity);
    if (grown == nullptr) return false;
    data_ = static_cast<char*>(grown);
    capacity_ = capacity;
    return true;
  }

 private:
  char* data_ = nullptr;
  std::size_t capacity_ = 0;
};

// The first read asks for this much: about 1700 IPv4 rows of 150 bytes.
constexpr std::size_t kFirstRead = 256 * 1024;
// A thread keeps its buffer for the next read up to this size (about 28000 rows); a
// larger one is freed once its table is decoded.
constexpr std::size_t kKeptBuffer = 4 * 1024 * 1024;

// The buffer this thread keeps between reads. A read takes it out while it works, so a
// nested read on the same thread (from a predicate) gets a buffer of its own.
thread_local ReadBuffer tls_buffer;

class FileCloser {
 public:
  explicit FileCloser(int fd) : fd_(fd) {}
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;
  ~FileCloser() { Close(); }
  void Close() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_;
};

util::Result<std::vector<ConnEntry>> ReadWholeAndParse(const std::string& path, const Predicate& keep,
                                                        ReadBuffer& buffer) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(util::Error::FromErrno("open", path, errno));
  FileCloser closer(fd);

  std::size_t used = 0;
  for (;;) {
    if (used == buffer.capacity() && !buffer.Grow(std::max(kFirstRead, 2 * buffer.capacity()))) {
      return std::unexpected(util::Error::FromErrno("read", path, ENOMEM));
    }
    const ssize_t n = ::read(fd, buffer.data() + used, buffer.capacity() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(util::Error::FromErrno("read", path, errno));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  closer.Close();
  return ParseTable(std::string_view(buffer.data(), used), keep);
}

std::string JoinRoot(std::string_view proc_root, std::string_view rest) {
  std::string path(proc_root);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path == "/") path.clear();
  path += rest;
  return path;
}

}  // namespace

util::Result<std::vector<ConnEntry>> ParseTable(std::string_view table, const Predicate& keep) {
  std::vector<ConnEntry> rows;
  // Room for every row of a table with the kernel's row widths (150 bytes for IPv4, more
  // for IPv6), so the list is not copied as it grows; pages that stay unused are never
  // touched, so the room costs nothing when the predicate drops most rows.
  rows.reserve(table.size() / kTypicalRowWidth + 1);
  ConnEntry entry;
  ScannedLine scan;
  std::size_t line_number = 0;
  const char* p = table.data();
  const char* const end = p + table.size();
  while (p < end) {
    ScanLine(p, end, &scan);
    ++line_number;
    if (scan.length > kMaxLineLength) {
      return util::Fail(fmt::format("netstat: line {} too long: {} bytes, at most {} allowed", line_number,
                                    scan.length, kMaxLineLength));
    }
    // The first line is the column header.
    if (line_number != 1) {
      if (auto s = ParseRow(p, scan, &entry); !s) return std::unexpected(std::move(s).error());
      if (keep(entry)) rows.push_back(entry);
    }
    p += scan.next;
  }
  return rows;
}

util::Result<std::vector<ConnEntry>> ReadTable(const std::string& path, const Predicate& keep) {
  ReadBuffer buffer = std::exchange(tls_buffer, ReadBuffer());
  auto result = ReadWholeAndParse(path, keep, buffer);
  if (buffer.capacity() <= kKeptBuffer && tls_buffer.capacity() == 0) tls_buffer = std::move(buffer);
  return result;
}

util::Result<std::vector<ConnEntry>> readTCP4Table(const Predicate& keep) { return readTCP4Table("/proc", keep); }

util::Result<std::vector<ConnEntry>> readTCP6Table(const Predicate& keep) { return readTCP6Table("/proc", keep); }

util::Result<std::vector<ConnEntry>> readTCP4Table(std::string_view proc_root, const Predicate& keep) {
  return ReadTable(JoinRoot(proc_root, "/net/tcp"), keep);
}

util::Result<std::vector<ConnEntry>> readTCP6Table(std::string_view proc_root, const Predicate& keep) {
  return ReadTable(JoinRoot(proc_root, "/net/tcp6"), keep);
}

}  // namespace conntally::sockets
