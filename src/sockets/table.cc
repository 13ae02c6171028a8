#include "sockets/table.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <utility>

#include <fcntl.h>
#include <string.h>  // memrchr
#include <sys/vfs.h>
#include <unistd.h>

#include <fmt/format.h>

#include "sockets/line_scan.h"
#include "util/companion.h"
#include "util/object_pool.h"
#include "util/path_check.h"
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

util::Error LineTooLong(std::size_t line_number, std::size_t length) {
  return util::Error(
      fmt::format("netstat: line {} too long: {} bytes, at most {} allowed", line_number, length, kMaxLineLength));
}

// Decodes a table line after line, in pieces that each end at a line break or at the
// table's end, appending the rows kept to `rows`.
class Decoder {
 public:
  Decoder(const Predicate& keep, std::vector<ConnEntry>* rows) : keep_(keep), rows_(rows) {}

  // Lines counted so far (the header included).
  std::size_t lines() const { return line_number_; }

  // Decodes every line of `lines`.
  util::Status Lines(std::string_view lines) {
    const char* p = lines.data();
    const char* const end = p + lines.size();
    while (p < end) {
      ScanLine(p, end, &scan_);
      ++line_number_;
      if (scan_.length > kMaxLineLength) return std::unexpected(LineTooLong(line_number_, scan_.length));
      // The first line is the column header.
      if (line_number_ != 1) {
        if (auto s = ParseRow(p, scan_, &entry_); !s) return s;
        if (keep_(entry_)) rows_->push_back(entry_);
      }
      p += scan_.next;
    }
    return {};
  }

 private:
  const Predicate& keep_;
  std::vector<ConnEntry>* rows_;
  std::size_t line_number_ = 0;
  ConnEntry entry_;
  ScannedLine scan_;
};

// ---------------------------------------------------------------------------------------
// Reading

// The window a table file is read through: each read call asks for what is free of it, and
// the complete lines are decoded at once, so only an incomplete last line stays behind
// (moved to the front). It holds the longest line allowed with room to spare.
constexpr std::size_t kWindow = 256 * 1024;
static_assert(kWindow >= 2 * (kMaxLineLength + 1));

// When a table is read and decoded at once, the window is two halves: the decoder works
// through the complete lines of one while read calls fill the other. A half holds the
// longest line allowed.
constexpr std::size_t kHalf = kWindow / 2;
static_assert(kHalf >= kMaxLineLength + 1);
// A half is handed to the decoder once less than this much of it is free: the kernel
// returns at most one page of a socket table per call.
constexpr std::size_t kHandOffFree = 8 * 1024;
// Tables that had at least this many lines on the last read of this thread are decoded
// while they are read. Below it a second thread costs more than it saves.
constexpr std::size_t kConcurrentLines = 2048;

// Windows kept between reads, one for each read at work (a nested read, from a predicate,
// gets one of its own). One is kept: a scrape's read and the monitor's read once a second
// seldom overlap, and a read that finds none idle maps a new window (64 page faults, tens
// of microseconds beside a read of milliseconds) that goes again when it ends; a second
// one kept would hold another 256 KiB for good.
struct Window {
  char bytes[kWindow];
};
util::ObjectPool<Window>& WindowPool() {
  static auto* const pool = new util::ObjectPool<Window>(1, [] { return std::make_unique_for_overwrite<Window>(); });
  return *pool;
}

// The end of a socket table of the process file system shows in a short read. The kernel
// fills each read call from a buffer of at least one page (4096 bytes), row after row,
// until the next row would not fit, the caller's buffer is full or the table has ended;
// rows are a few hundred bytes at most. So a call that asked for more than a page and got
// no more than a page less the longest row has met the table's end, and the call that
// would return nothing is skipped: it costs the kernel another walk of its whole
// connection hash table (about half the cost of reading an empty table), and whatever it
// returns are rows that shifted while the table was read. Other files (a table copied to
// another file system, say) are read until a call returns nothing.
constexpr std::size_t kKernelPage = 4096;
constexpr std::size_t kLongestKernelRow = 512;
constexpr std::size_t kEndingRead = kKernelPage - kLongestKernelRow;
static_assert(kHandOffFree > kKernelPage);
constexpr long kProcSuperMagic = 0x9fa0;

bool OnProcFileSystem(int fd) {
  struct statfs fs;
  return ::fstatfs(fd, &fs) == 0 && fs.f_type == kProcSuperMagic;
}

// Whether a read call of a table file ended the table: it returned nothing, or it is a
// short read of a table of the process file system (see kEndingRead).
struct TableFile {
  int fd;
  bool ends_on_short_read;

  bool Ended(std::size_t asked, std::size_t got) const {
    return got == 0 || (ends_on_short_read && asked > kKernelPage && got <= kEndingRead);
  }
};

// What the last read of a file met: how many rows it kept (the next read reserves room
// for about that many) and how many lines it had, kept or not (which decides where the
// next read decodes). The same tables are read again and again, by whichever thread
// serves; a few slots chosen by the file's path keep these for every thread. Two paths
// may share a slot: the hints are then off, the results never.
struct ReadHints {
  std::atomic<std::size_t> rows{0};
  std::atomic<std::size_t> lines{0};
};
ReadHints& HintsFor(const std::string& path) {
  static std::array<ReadHints, 16> hints;
  return hints[std::hash<std::string>{}(path) % hints.size()];
}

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

// A read call that retries when interrupted.
ssize_t ReadSome(int fd, char* into, std::size_t size) {
  ssize_t n;
  do {
    n = ::read(fd, into, size);
  } while (n < 0 && errno == EINTR);
  return n;
}

// The bytes before the last line break of [begin, begin + size), line break included; 0
// when there is none.
std::size_t CompleteLines(const char* begin, std::size_t from, std::size_t size) {
  const void* last_break = memrchr(begin + from, '\n', size - from);
  if (last_break == nullptr) return 0;
  return static_cast<std::size_t>(static_cast<const char*>(last_break) - begin) + 1;
}

// After a line of more than kMaxLineLength bytes has begun (`so_far` of its bytes are
// known), reads on to its end only to tell its length.
util::Result<std::size_t> LongLineLength(int fd, const std::string& path, char* scratch, std::size_t scratch_size,
                                         std::size_t so_far) {
  std::size_t length = so_far;
  for (;;) {
    const ssize_t more = ReadSome(fd, scratch, scratch_size);
    if (more < 0) return std::unexpected(util::Error::FromErrno("read", path, errno));
    if (more == 0) return length;
    const void* line_break = std::memchr(scratch, '\n', static_cast<std::size_t>(more));
    if (line_break != nullptr) return length + static_cast<std::size_t>(static_cast<const char*>(line_break) - scratch);
    length += static_cast<std::size_t>(more);
  }
}

// Reads and decodes on the calling thread, through the whole window.
util::Status ReadSerially(const TableFile& file, const std::string& path, Decoder& decoder, char* window) {
  const int fd = file.fd;
  std::size_t pending = 0;  // bytes of an incomplete line at the front of the window
  for (bool ended = false; !ended;) {
    const std::size_t asked = kWindow - pending;
    const ssize_t n = ReadSome(fd, window + pending, asked);
    if (n < 0) return std::unexpected(util::Error::FromErrno("read", path, errno));
    if (n == 0) break;
    ended = file.Ended(asked, static_cast<std::size_t>(n));
    const std::size_t filled = pending + static_cast<std::size_t>(n);
    const std::size_t complete = CompleteLines(window, pending, filled);
    if (complete != 0) {
      if (auto s = decoder.Lines(std::string_view(window, complete)); !s) return s;
      std::memmove(window, window + complete, filled - complete);
      pending = filled - complete;
    } else {
      pending = filled;
    }
    if (pending > kMaxLineLength) {
      auto length = LongLineLength(fd, path, window, kWindow, pending);
      if (!length) return std::unexpected(std::move(length).error());
      return std::unexpected(LineTooLong(decoder.lines() + 1, *length));
    }
  }
  // A last line without a line break.
  return decoder.Lines(std::string_view(window, pending));
}

// Hands the halves of the window from the reading thread to the thread that decodes them.
// The reading thread hands over a half holding only complete lines (or, at the end of the
// table, whatever is left) and takes it back once it is decoded.
class Handoff {
 public:
  explicit Handoff(Decoder& decoder) : decoder_(decoder) {}

  // Reading thread: hands over `lines`, after the decoding of the piece handed over before
  // has ended (the caller may refill that memory once this returns). False when decoding
  // has failed: the caller stops reading and takes the error from Finish.
  bool Decode(std::string_view lines) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return !has_work_; });
    if (!status_) return false;
    work_ = lines;
    has_work_ = true;
    changed_.notify_all();
    return true;
  }

  // Reading thread: waits until every piece handed over is decoded and tells the decoding
  // thread to stop; the table's first decoding error, if any. May be called again.
  util::Status Finish() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return !has_work_; });
    done_ = true;
    changed_.notify_all();
    return status_;
  }

  // Decoding thread: decodes the pieces as they come until Finish.
  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      changed_.wait(lock, [&] { return has_work_ || done_; });
      if (!has_work_) return;
      const std::string_view lines = work_;
      lock.unlock();
      util::Status status = decoder_.Lines(lines);
      lock.lock();
      if (!status && status_) status_ = std::move(status);
      has_work_ = false;
      changed_.notify_all();
    }
  }

 private:
  Decoder& decoder_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::string_view work_;  // guarded by mu_
  bool has_work_ = false;  // guarded by mu_
  bool done_ = false;      // guarded by mu_
  util::Status status_;    // guarded by mu_
};

// Reads on the calling thread and decodes on a second one (see Handoff).
util::Status ReadConcurrently(const TableFile& file, const std::string& path, Handoff& worker, Decoder& decoder,
                              char* window) {
  const int fd = file.fd;
  char* half = window;
  std::size_t filled = 0;  // bytes in `half`, an incomplete line of the last half first
  for (;;) {
    const std::size_t asked = kHalf - filled;
    const ssize_t n = ReadSome(fd, half + filled, asked);
    if (n < 0) {
      // A decoding error met earlier in the table comes first.
      if (auto s = worker.Finish(); !s) return s;
      return std::unexpected(util::Error::FromErrno("read", path, errno));
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
    if (file.Ended(asked, static_cast<std::size_t>(n))) break;
    if (kHalf - filled >= kHandOffFree) continue;

    const std::size_t complete = CompleteLines(half, 0, filled);
    if (complete == 0) {
      // A half without a line break holds more than the longest line allowed.
      if (auto s = worker.Finish(); !s) return s;
      auto length = LongLineLength(fd, path, half, kHalf, filled);
      if (!length) return std::unexpected(std::move(length).error());
      return std::unexpected(LineTooLong(decoder.lines() + 1, *length));
    }
    if (!worker.Decode(std::string_view(half, complete))) return worker.Finish();
    // The other half is free once Decode has returned; the incomplete line moves there.
    char* other = half == window ? window + kHalf : window;
    std::memcpy(other, half + complete, filled - complete);
    filled -= complete;
    half = other;
  }
  // The rest of the table, its last line perhaps without a line break.
  if (filled != 0 && !worker.Decode(std::string_view(half, filled))) return worker.Finish();
  return worker.Finish();
}

util::Result<std::vector<ConnEntry>> ReadAndDecode(const std::string& path, const Predicate& keep, char* window,
                                                   ReadMode mode) {
  if (auto usable = util::CheckPath("open", path); !usable) return std::unexpected(std::move(usable).error());
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(util::Error::FromErrno("open", path, errno));
  FileCloser closer(fd);
  const TableFile file{fd, OnProcFileSystem(fd)};

  std::vector<ConnEntry> rows;
  ReadHints& hints = HintsFor(path);
  const std::size_t rows_hint = hints.rows.load(std::memory_order_relaxed);
  rows.reserve(rows_hint + rows_hint / 8);
  Decoder decoder(keep, &rows);
  if (mode == ReadMode::kAuto) {
    mode = hints.lines.load(std::memory_order_relaxed) >= kConcurrentLines ? ReadMode::kConcurrent : ReadMode::kSerial;
  }

  // The thread's companion decodes a large table while this thread reads it.
  util::Companion* companion = mode == ReadMode::kConcurrent ? util::Companion::ForThisThread() : nullptr;
  util::Status status;
  if (companion != nullptr) {
    Handoff handoff(decoder);
    companion->Start([&handoff] { handoff.Run(); });
    status = ReadConcurrently(file, path, handoff, decoder, window);
    handoff.Finish();
    companion->Wait();
  } else {
    status = ReadSerially(file, path, decoder, window);
  }
  closer.Close();
  hints.lines.store(decoder.lines(), std::memory_order_relaxed);
  if (!status) return std::unexpected(std::move(status).error());
  hints.rows.store(rows.size(), std::memory_order_relaxed);
  return rows;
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
  Decoder decoder(keep, &rows);
  if (auto s = decoder.Lines(table); !s) return std::unexpected(std::move(s).error());
  return rows;
}

util::Result<std::vector<ConnEntry>> ReadTable(const std::string& path, const Predicate& keep) {
  return ReadTable(path, keep, ReadMode::kAuto);
}

util::Result<std::vector<ConnEntry>> ReadTable(const std::string& path, const Predicate& keep, ReadMode mode) {
  auto window = WindowPool().Take();
  return ReadAndDecode(path, keep, window->bytes, mode);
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
