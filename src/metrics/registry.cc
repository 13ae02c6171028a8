/*
 * Keeps the daemon's metric collectors in a vector guarded by a shared mutex. Registering appends
 * under the write lock. A collection copies the list under the read lock, then calls each metric's
 * Collect outside the lock, in registration order.
 */
#include "metrics/registry.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace conntally::metrics {

std::shared_ptr<Registry> defaultRegistry;

std::shared_ptr<Registry> NewRegistry() { return std::make_shared<Registry>(); }

void Registry::Register(std::shared_ptr<Metric> metric) {
  std::unique_lock lock(mu_);
  metrics_.push_back(std::move(metric));
}

std::vector<std::shared_ptr<Metric>> Registry::GetMetrics() const {
  std::shared_lock lock(mu_);
  return metrics_;
}

void Registry::Collect(const prom::MetricSink& sink) {
  // The lock is not held while the metrics collect.
  for (const auto& metric : GetMetrics()) metric->Collect(sink);
}

void Registry::Describe(const prom::DescSink&) {}

// defaultRegistry is dereferenced unchecked, so main must have set it before any call.
void RegisterMetric(std::shared_ptr<Metric> metric) { defaultRegistry->Register(std::move(metric)); }

void RegisterPrometheus(prom::Registry& promReg) {
  if (auto st = promReg.Register(defaultRegistry); !st) {
    std::fprintf(stderr, "panic: %s\n", st.error().Text().c_str());
    std::abort();
  }
}

}  // namespace conntally::metrics
