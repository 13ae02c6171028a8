// prom_sample_body: writes the exposition of a fixed sample registry to standard output,
// as the handler answers a request with the given Accept and Accept-Encoding headers.
// The status line and the response headers go to standard error.
//
//   prom_sample_body [<accept> [<accept-encoding>]]
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>

#include <fmt/format.h>

#include "prom/collector.h"
#include "prom/handler.h"
#include "prom/registry.h"

namespace {

using namespace conntally::prom;

// A checked collector: every descriptor it sends is announced in Describe.
class SampleCollector : public Collector {
 public:
  void Describe(const DescSink& sink) override {
    sink(connections_);
    sink(requests_);
    sink(ratio_);
  }

  void Collect(const MetricSink& sink) override {
    // Ports are sent unsorted; the output orders them by label bytes.
    for (const auto& [port, count] : {std::pair{"80", 1.0}, {"443", 2.0}, {"22", 3.0}, {"10000", 4.0}}) {
      sink(MustNewConstMetric(connections_, {port, "4"}, count));
    }
    sink(MustNewConstMetric(requests_, {"/plain", "GET"}, 1234567));
    // This path needs escaping, and the next one is valid non-ASCII UTF-8.
    sink(MustNewConstMetric(requests_, {"/quote\"back\\slash\nnewline", "POST"}, 0.25));
    sink(MustNewConstMetric(requests_, {"/ünïcödé", "GET"}, 1e-05));
    // The only timestamped sample.
    auto stamped = MustNewConstMetric(ratio_, {}, 0.5);
    stamped.SetTimestampMs(1700000000123);
    sink(std::move(stamped));
  }

 private:
  std::shared_ptr<const Desc> connections_ =
      NewDesc("sample_connections", "Connections per local port", {"port", "tcp_version"}, MetricType::kGauge);
  std::shared_ptr<const Desc> requests_ = NewDesc(
      "sample_requests_total", "Requests with a \\ backslash and a\nline feed", {"path", "method"},
      MetricType::kCounter);
  std::shared_ptr<const Desc> ratio_ = NewDesc("sample_ratio", "A ratio with a timestamp", {}, MetricType::kUntyped);
};

// Announces nothing, so it registers unchecked and creates its descriptor anew on each Collect.
class SpecialValues : public Collector {  // unchecked
 public:
  void Collect(const MetricSink& sink) override {
    const auto desc = NewDesc("sample_special_values", "Values without a decimal form", {"kind"}, MetricType::kGauge);
    sink(MustNewConstMetric(desc, {"nan"}, std::nan("")));
    sink(MustNewConstMetric(desc, {"pos_inf"}, std::numeric_limits<double>::infinity()));
    sink(MustNewConstMetric(desc, {"neg_inf"}, -std::numeric_limits<double>::infinity()));
  }
};

}  // namespace

int main(int argc, char** argv) {
  auto registry = std::make_shared<Registry>();
  for (std::shared_ptr<Collector> c : {std::shared_ptr<Collector>(std::make_shared<SampleCollector>()),
                                       std::shared_ptr<Collector>(std::make_shared<SpecialValues>())}) {
    // A refused registration prints its error and exits with 1 before any request is handled.
    if (auto status = registry->Register(c); !status) {
      fmt::print(stderr, "{}\n", status.error().Text());
      return 1;
    }
  }
  RequestHeaders headers;
  // Absent arguments leave the headers out, so the handler falls back to its own choices.
  if (argc > 1) headers.Add("Accept", argv[1]);
  if (argc > 2) headers.Add("Accept-Encoding", argv[2]);
  const Response response = Handler(registry).Handle("GET", headers);
  fmt::print(stderr, "{}\n", response.status);
  for (const auto& [name, value] : response.headers) fmt::print(stderr, "{}: {}\n", name, value);
  // Writes the raw bytes, since with an Accept-Encoding the body may be compressed.
  std::fwrite(response.body.data(), 1, response.body.size(), stdout);
  return 0;
}
