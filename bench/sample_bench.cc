// Cost per sample of a scrape's tail: from a pass's per-port counts, ready in memory, to
// the reply body. The counts are sent exactly as the daemon sends them
// (metrics::SendPortCounts from a metric registered in a metrics::Registry that a
// prom::Registry holds), for 8,746 and 26,260 ports spread over 1..65535 with small counts
// (about what 10k and 50k connections give). BM_Gather measures the gather alone,
// BM_GatherEncode adds the text encoding (BM_EncodeText: that alone), BM_Handle the whole handler with and without gzip
// (and the delimited protobuf form). The figure to watch is the "per_sample" counter.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "metrics/connection_metric.h"
#include "metrics/registry.h"
#include "metrics/tally.h"
#include "prom/handler.h"
#include "prom/registry.h"

namespace {

namespace metrics = conntally::metrics;
namespace prom = conntally::prom;

// `ports` distinct ports drawn from 1..65535, counts of 1 to 4, ordered as a pass returns
// them: by the ports' decimal texts.
std::vector<metrics::PortCount> MakeCounts(int ports) {
  std::mt19937_64 rng(static_cast<std::uint64_t>(ports));
  std::vector<std::uint16_t> all(65535);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint16_t>(i + 1);
  std::shuffle(all.begin(), all.end(), rng);
  all.resize(static_cast<std::size_t>(ports));
  std::sort(all.begin(), all.end(),
            [](std::uint16_t a, std::uint16_t b) { return std::to_string(a) < std::to_string(b); });
  std::uniform_int_distribution<int> count(1, 4);
  std::vector<metrics::PortCount> counts;
  for (std::uint16_t port : all) counts.push_back({port, static_cast<std::uint64_t>(count(rng))});
  return counts;
}

// Sends ready counts the way TCPConnectionDetailed::Collect sends a pass's.
class ReadyCounts final : public metrics::Metric {
 public:
  explicit ReadyCounts(std::vector<metrics::PortCount> counts)
      : base_(metrics::NewMetrics("netstat_tcp_longterm_connections_total",
                                  "TCP connections that are established for a minimal duration",
                                  {"port", "tcp_version"})),
        counts_(std::move(counts)) {}

  void Collect(const prom::MetricSink& sink) override { metrics::SendPortCounts(*base_, counts_, sink); }
  void Describe(const prom::DescSink& sink) override { sink(base_->desc); }

 private:
  std::shared_ptr<metrics::baseMetrics> base_;
  std::vector<metrics::PortCount> counts_;
};

// The daemon's wiring: the metric in a metrics::Registry, that one in a prom::Registry.
std::shared_ptr<prom::Registry> Wired(int ports) {
  auto daemon_metrics = metrics::NewRegistry();
  daemon_metrics->Register(std::make_shared<ReadyCounts>(MakeCounts(ports)));
  auto registry = std::make_shared<prom::Registry>();
  if (!registry->Register(daemon_metrics)) return nullptr;
  return registry;
}

void PerSample(benchmark::State& state, std::int64_t samples) {
  state.counters["per_sample"] =
      benchmark::Counter(static_cast<double>(samples), benchmark::Counter::kIsIterationInvariantRate |
                                                           benchmark::Counter::kInvert);
}

void BM_Gather(benchmark::State& state) {
  const auto registry = Wired(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto families = registry->Gather();
    if (!families) {
      state.SkipWithError(families.error().Text().c_str());
      return;
    }
    benchmark::DoNotOptimize(families);
  }
  PerSample(state, state.range(0));
}
BENCHMARK(BM_Gather)->Arg(8'746)->Arg(26'260)->Unit(benchmark::kMicrosecond);

void BM_GatherEncode(benchmark::State& state) {
  const auto registry = Wired(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto families = registry->Gather();
    if (!families) {
      state.SkipWithError(families.error().Text().c_str());
      return;
    }
    std::string body;
    prom::Encode(prom::Format::kText, *families, &body);
    benchmark::DoNotOptimize(body);
  }
  PerSample(state, state.range(0));
}
BENCHMARK(BM_GatherEncode)->Arg(8'746)->Arg(26'260)->Unit(benchmark::kMicrosecond);

// The text encoding alone, of families gathered once.
void BM_EncodeText(benchmark::State& state) {
  const auto families = Wired(static_cast<int>(state.range(0)))->Gather();
  if (!families) {
    state.SkipWithError(families.error().Text().c_str());
    return;
  }
  for (auto _ : state) {
    std::string body;
    prom::Encode(prom::Format::kText, *families, &body);
    benchmark::DoNotOptimize(body);
  }
  PerSample(state, state.range(0));
}
BENCHMARK(BM_EncodeText)->Arg(8'746)->Arg(26'260)->Unit(benchmark::kMicrosecond);

// Second argument: 0 the text form, 1 the text form gzipped, 2 the delimited protobuf form.
void BM_Handle(benchmark::State& state) {
  const auto registry = Wired(static_cast<int>(state.range(0)));
  const prom::Handler handler(registry);
  prom::RequestHeaders headers;
  if (state.range(1) == 1) headers.Add("Accept-Encoding", "gzip");
  if (state.range(1) == 2) {
    headers.Add("Accept", "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited");
  }
  for (auto _ : state) {
    prom::Response response = handler.Handle("GET", headers);
    if (response.status != 200) {
      state.SkipWithError(response.body.c_str());
      return;
    }
    benchmark::DoNotOptimize(response);
  }
  PerSample(state, state.range(0));
}
BENCHMARK(BM_Handle)
    ->ArgsProduct({{8'746, 26'260}, {0, 1, 2}})
    ->ArgNames({"ports", "form"})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
