// Collector: anything that produces metric samples for a Registry, and ConstMetric, the
// one sample it sends — a descriptor, the values of its variable labels and a value.
//
// A collector sends its current samples to a MetricSink on every Collect. It may
// announce the descriptors it will use through Describe; one that announces none is
// "unchecked": a Registry accepts it without conflict checks and does not match its
// samples against descriptors. Collect and Describe may be called from any thread, also
// at once; implementations must be safe for that. A ConstMetric is a plain value that
// owns its label values and shares its descriptor.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "prom/desc.h"
#include "util/error.h"

namespace conntally::prom {

class ConstMetric {
 public:
  const std::shared_ptr<const Desc>& GetDesc() const { return desc_; }
  // In the order of the descriptor's variable labels.
  const std::vector<std::string>& LabelValues() const { return label_values_; }
  std::vector<std::string> TakeLabelValues() && { return std::move(label_values_); }
  double Value() const { return value_; }

  const std::optional<std::int64_t>& TimestampMs() const { return timestamp_ms_; }
  void SetTimestampMs(std::int64_t ms) { timestamp_ms_ = ms; }

 private:
  friend util::Result<ConstMetric> NewConstMetric(std::shared_ptr<const Desc>, std::vector<std::string>,
                                                  double);
  ConstMetric(std::shared_ptr<const Desc> desc, std::vector<std::string> label_values, double value)
      : desc_(std::move(desc)), label_values_(std::move(label_values)), value_(value) {}

  std::shared_ptr<const Desc> desc_;
  std::vector<std::string> label_values_;
  double value_;
  std::optional<std::int64_t> timestamp_ms_;
};

// A sample of the descriptor's type. Fails when the descriptor is invalid or the number
// of label values differs from its number of variable labels. Label values are checked
// for UTF-8 when gathered.
util::Result<ConstMetric> NewConstMetric(std::shared_ptr<const Desc> desc, std::vector<std::string> label_values,
                                         double value);

// As NewConstMetric; a failure is a programming error: the error goes to standard error
// and the process aborts.
ConstMetric MustNewConstMetric(std::shared_ptr<const Desc> desc, std::vector<std::string> label_values,
                               double value);

using MetricSink = std::function<void(ConstMetric)>;
using DescSink = std::function<void(std::shared_ptr<const Desc>)>;

class Collector {
 public:
  virtual ~Collector() = default;

  // Sends the descriptors of every sample Collect may send. The default sends none,
  // which makes the collector unchecked.
  virtual void Describe(const DescSink& sink);

  // Sends the current samples.
  virtual void Collect(const MetricSink& sink) = 0;
};

}  // namespace conntally::prom
