// FuncCollector: a collector for tests that announces the descriptors it is given and
// collects by calling a function. Not thread-safe beyond what its function is.
#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "prom/collector.h"

namespace conntally::prom {

class FuncCollector : public Collector {
 public:
  explicit FuncCollector(std::function<void(const MetricSink&)> collect,
                         std::vector<std::shared_ptr<const Desc>> descs = {})
      : collect_(std::move(collect)), descs_(std::move(descs)) {}

  void Describe(const DescSink& sink) override {
    for (const auto& d : descs_) sink(d);
  }
  void Collect(const MetricSink& sink) override { collect_(sink); }

 private:
  std::function<void(const MetricSink&)> collect_;
  std::vector<std::shared_ptr<const Desc>> descs_;
};

}  // namespace conntally::prom
