// Metric and Registry: the daemon's own collectors and the one registry that holds them.
//
// `defaultRegistry` is created in main at process start, before anything serves, and
// lives until exit; the collectors registered into it are read by every scrape. The
// Prometheus registry of the server holds `defaultRegistry` as its one collector.
// Registration takes a write lock; each scrape takes a read lock only to copy the list.
#pragma once

#include <memory>
#include <shared_mutex>
#include <vector>

#include "prom/collector.h"
#include "prom/registry.h"

namespace conntally::metrics {

// A metric collector: sends its current samples, and its descriptors.
class Metric {
 public:
  virtual ~Metric() = default;
  virtual void Collect(const prom::MetricSink& sink) = 0;
  virtual void Describe(const prom::DescSink& sink) = 0;
};

// The registered metrics, collected in order of registration. To the Prometheus
// registry it is one collector that announces no descriptors, so its samples are not
// matched against declared ones.
class Registry final : public prom::Collector {
 public:
  void Register(std::shared_ptr<Metric> metric);
  std::vector<std::shared_ptr<Metric>> GetMetrics() const;

  void Collect(const prom::MetricSink& sink) override;
  void Describe(const prom::DescSink& sink) override;

 private:
  mutable std::shared_mutex mu_;
  std::vector<std::shared_ptr<Metric>> metrics_;  // guarded by mu_
};

std::shared_ptr<Registry> NewRegistry();

// The daemon's one Registry; set by main before serving starts.
extern std::shared_ptr<Registry> defaultRegistry;

// Registers a metric into defaultRegistry.
void RegisterMetric(std::shared_ptr<Metric> metric);

// Registers defaultRegistry into the server's Prometheus registry; a refusal is a
// programming error and aborts.
void RegisterPrometheus(prom::Registry& promReg);

}  // namespace conntally::metrics
