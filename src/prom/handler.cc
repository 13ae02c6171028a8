#include "prom/handler.h"

#include "prom/gzip.h"
#include "prom/proto_format.h"
#include "prom/text_format.h"
#include "util/object_pool.h"

namespace conntally::prom {

namespace {

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

struct ScrapeBuffers {
  std::vector<MetricFamily> families;
  std::string plain;
};

// Two sets are kept: as many as scrapes can work at once on two cores.
util::ObjectPool<ScrapeBuffers>& ScrapeBufferPool() {
  static auto* const pool = new util::ObjectPool<ScrapeBuffers>(2, [] { return std::make_unique<ScrapeBuffers>(); });
  return *pool;
}

// The text format is encoded and compressed a slice of samples at a time, through `plain`,
// so that its uncompressed body (some megabytes with tens of thousands of ports) is never
// whole in memory; the other formats are encoded whole into `plain` first.
constexpr std::size_t kSliceSamples = 1024;

util::Result<std::string> GzipEncoded(Format format, const std::vector<MetricFamily>& families, std::string* plain) {
  plain->clear();
  if (format != Format::kText) {
    Encode(format, families, plain);
    return Gzip(*plain);
  }
  std::size_t samples = 0;
  for (const MetricFamily& family : families) samples += family.samples.size();
  GzipWriter writer(samples * 64);
  for (const MetricFamily& family : families) {
    EncodeTextHeader(family, plain);
    for (std::size_t begin = 0; begin < family.samples.size(); begin += kSliceSamples) {
      EncodeTextSamples(family, begin, begin + kSliceSamples, plain);
      if (auto st = writer.Append(*plain); !st) return std::unexpected(st.error());
      plain->clear();
    }
  }
  if (auto st = writer.Append(*plain); !st) return std::unexpected(st.error());
  plain->clear();
  return writer.Finish();
}

}  // namespace

RequestHeaders::RequestHeaders(std::initializer_list<std::pair<std::string, std::string>> fields)
    : fields_(fields) {}

void RequestHeaders::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

std::string RequestHeaders::Get(std::string_view name) const {
  std::string joined;
  bool first = true;
  for (const auto& [n, v] : fields_) {
    if (!EqualsIgnoreCase(n, name)) continue;
    if (!first) joined += ", ";
    joined += v;
    first = false;
  }
  return joined;
}

void Encode(Format format, const std::vector<MetricFamily>& families, std::string* out) {
  for (const MetricFamily& family : families) {
    switch (format) {
      case Format::kText:
        EncodeText(family, out);
        break;
      case Format::kProtoDelimited:
        EncodeProtoDelimited(family, out);
        break;
      case Format::kProtoText:
        EncodeProtoText(family, out);
        break;
      case Format::kProtoCompactText:
        EncodeProtoCompactText(family, out);
        break;
    }
  }
}

Handler::Handler(std::shared_ptr<const Registry> registry, std::function<void(std::size_t)> gathered)
    : registry_(std::move(registry)), gathered_(std::move(gathered)) {}

Response Handler::Handle(std::string_view /*method*/, const RequestHeaders& headers) const {
  // The families gathered and the uncompressed body of an earlier scrape, their buffers
  // reused: fresh memory for many thousands of samples would cost a page fault every few
  // kilobytes, on every scrape.
  auto buffers = ScrapeBufferPool().Take();
  std::vector<MetricFamily>& families = buffers->families;
  std::string& plain = buffers->plain;
  if (auto status = registry_->GatherInto(&families); !status) {
    families.clear();
    return Response{500,
                    {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}},
                    "An error has occurred while serving metrics:\n\n" + status.error().Text() + "\n"};
  }
  if (gathered_) {
    std::size_t samples = 0;
    for (const MetricFamily& family : families) samples += family.samples.size();
    gathered_(samples);
  }
  const ContentFormat format = NegotiateFormat(headers.Get("Accept"));
  Response response;
  response.headers.emplace_back("Content-Type", ContentType(format));
  if (NegotiateEncoding(headers.Get("Accept-Encoding")) != Coding::kGzip) {
    Encode(format.format, families, &response.body);
    return response;
  }
  if (auto compressed = GzipEncoded(format.format, families, &plain)) {
    response.body = *std::move(compressed);
    response.headers.emplace_back("Content-Encoding", "gzip");
  } else {
    // Should compression fail, the body goes out uncompressed rather than not at all.
    plain.clear();
    Encode(format.format, families, &response.body);
  }
  return response;
}

}  // namespace conntally::prom
