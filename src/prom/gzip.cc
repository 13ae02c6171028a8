#include "prom/gzip.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>
#include <zlib.h>

#include "util/companion.h"
#include "util/object_pool.h"

namespace conntally::prom {

namespace {

constexpr int kGzipWindowBits = 15 + 16;  // the largest window, with the gzip wrapper
constexpr int kMemLevel = 8;
// The output starts with room for this much plus a sixteenth of the input (the text
// formats compress far better than that) and doubles while deflate asks for more.
constexpr std::size_t kFirstOutput = 4096;

// A deflate state, set up on first use and reset for every body, kept for later bodies:
// setting up allocates and clears about 270 KiB, which would otherwise cost every scrape,
// even one with an empty body, fresh pages.
class Deflater {
 public:
  explicit Deflater(int window_bits) : window_bits_(window_bits) {}
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
  ~Deflater() {
    if (ready_) deflateEnd(&stream_);
  }

  // The state, reset to the start of a new gzip member; null with the error code when
  // zlib fails.
  z_stream* Begin(int* rc) {
    if (!ready_) {
      stream_ = z_stream{};
      *rc = deflateInit2(&stream_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_bits_, kMemLevel, Z_DEFAULT_STRATEGY);
      if (*rc != Z_OK) return nullptr;
      ready_ = true;
      return &stream_;
    }
    *rc = deflateReset(&stream_);
    return *rc == Z_OK ? &stream_ : nullptr;
  }

 private:
  const int window_bits_;
  z_stream stream_{};
  bool ready_ = false;
};

// States for a whole gzip member, and for a bare deflate stream (no header, no trailer)
// for half a body; two of each are kept, as many as bodies can be compressed at once on
// two cores.
util::ObjectPool<Deflater>& GzipDeflaters() {
  static auto* const pool = new util::ObjectPool<Deflater>(2, [] { return std::make_unique<Deflater>(kGzipWindowBits); });
  return *pool;
}
util::ObjectPool<Deflater>& RawDeflaters() {
  static auto* const pool = new util::ObjectPool<Deflater>(2, [] { return std::make_unique<Deflater>(-15); });
  return *pool;
}

// Bodies larger than this are compressed in two halves at once, the second half on the
// thread's companion; below it the second thread costs more than it saves.
constexpr std::size_t kSplitAbove = 256 * 1024;
// What deflate may refer back to: the dictionary the second half starts with.
constexpr std::size_t kDeflateWindow = 32 * 1024;

// The member header zlib writes at the default level on this system: no name, no time,
// no extra flags, the operating system Unix.
constexpr unsigned char kGzipHeader[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3};

// Runs deflate over the whole input with `flush`, into a string that grows as needed.
util::Result<std::string> DeflateAll(z_stream* stream, std::string_view data, int flush) {
  stream->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream->avail_in = static_cast<uInt>(data.size());
  const int done = flush == Z_FINISH ? Z_STREAM_END : Z_OK;
  std::string out;
  std::size_t produced = 0;
  out.resize(kFirstOutput + data.size() / 16);
  for (;;) {
    stream->next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    stream->avail_out = static_cast<uInt>(std::min<std::size_t>(out.size() - produced, std::numeric_limits<uInt>::max()));
    const uInt room = stream->avail_out;
    const int rc = deflate(stream, flush);
    produced += room - stream->avail_out;
    // A flush is complete when deflate left output room unused.
    if (rc == done && (flush == Z_FINISH || stream->avail_out != 0)) break;
    // Z_OK or Z_BUF_ERROR with the output full: more room; anything else is a failure.
    if ((rc != Z_OK && rc != Z_BUF_ERROR) || produced < out.size()) {
      return util::Fail(fmt::format("gzip: {}", zError(rc)));
    }
    out.resize(2 * out.size());
  }
  out.resize(produced);
  return out;
}

void AppendLittleEndian32(std::string& out, uLong value) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>(value >> (8 * i) & 0xff);
}

// One member made of two deflate streams: the first half ends with a sync flush (on a byte
// boundary, its last block not final), the second starts from the first one's last 32 KiB
// as its dictionary and ends the member's data; the trailer's checksum is combined from
// the halves'. Decoders see one ordinary member.
util::Result<std::string> GzipInHalves(std::string_view data) {
  std::size_t split = data.size() / 2;
  if (const std::size_t line_end = data.find('\n', split); line_end != std::string_view::npos && line_end + 1 < data.size()) {
    split = line_end + 1;
  }
  const std::string_view first = data.substr(0, split);
  const std::string_view second = data.substr(split);

  util::Result<std::string> head, tail;
  uLong head_crc = 0, tail_crc = 0;
  util::Companion::RunBoth(
      [&] {
        int rc = Z_OK;
        auto deflater = RawDeflaters().Take();
        z_stream* stream = deflater->Begin(&rc);
        head = stream == nullptr ? util::Fail(fmt::format("gzip: {}", zError(rc))) : DeflateAll(stream, first, Z_SYNC_FLUSH);
        head_crc = crc32_z(crc32_z(0, nullptr, 0), reinterpret_cast<const Bytef*>(first.data()), first.size());
      },
      [&] {
        int rc = Z_OK;
        auto deflater = RawDeflaters().Take();
        z_stream* stream = deflater->Begin(&rc);
        if (stream != nullptr) {
          const std::string_view dictionary = first.substr(first.size() - std::min(first.size(), kDeflateWindow));
          rc = deflateSetDictionary(stream, reinterpret_cast<const Bytef*>(dictionary.data()),
                                    static_cast<uInt>(dictionary.size()));
        }
        tail = stream == nullptr || rc != Z_OK ? util::Fail(fmt::format("gzip: {}", zError(rc)))
                                               : DeflateAll(stream, second, Z_FINISH);
        tail_crc = crc32_z(crc32_z(0, nullptr, 0), reinterpret_cast<const Bytef*>(second.data()), second.size());
      });
  if (!head) return head;
  if (!tail) return tail;

  std::string out;
  out.reserve(sizeof kGzipHeader + head->size() + tail->size() + 8);
  out.append(reinterpret_cast<const char*>(kGzipHeader), sizeof kGzipHeader);
  out += *head;
  out += *tail;
  AppendLittleEndian32(out, crc32_combine(head_crc, tail_crc, static_cast<z_off_t>(second.size())));
  AppendLittleEndian32(out, static_cast<uLong>(data.size() & 0xffffffffu));
  return out;
}

}  // namespace

util::Result<std::string> Gzip(std::string_view data) {
  // The whole input must fit in one zlib call.
  if (data.size() > std::numeric_limits<uInt>::max() / 2) return util::Fail("gzip: body too large");
  if (data.size() > kSplitAbove) return GzipInHalves(data);
  int rc = Z_OK;
  auto deflater = GzipDeflaters().Take();
  z_stream* stream = deflater->Begin(&rc);
  if (stream == nullptr) return util::Fail(fmt::format("gzip: {}", zError(rc)));
  return DeflateAll(stream, data, Z_FINISH);
}

}  // namespace conntally::prom
