// Collector: anything that produces metric samples for a Registry; ConstMetric, the one
// sample it sends — a descriptor, the values of its variable labels and a value; and
// SampleBatch, many samples of one descriptor sent at once, which spares a collector of
// thousands of samples an object per sample.
//
// A collector sends its current samples to a MetricSink on every Collect. It may
// announce the descriptors it will use through Describe; one that announces none is
// "unchecked": a Registry accepts it without conflict checks and does not match its
// samples against descriptors. Collect and Describe may be called from any thread, also
// at once; implementations must be safe for that. ConstMetric and SampleBatch are plain
// values that own their label values and share their descriptor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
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

// Samples of one descriptor, label values stored back to back. Sending a batch is the
// same as sending its samples one by one as ConstMetrics, in order.
class SampleBatch {
 public:
  // An invalid descriptor is a programming error: the error goes to standard error and
  // the process aborts.
  explicit SampleBatch(std::shared_ptr<const Desc> desc);

  // Empties the batch for samples of `desc`, keeping its buffers.
  void Reset(std::shared_ptr<const Desc> desc);
  void Reserve(std::size_t samples, std::size_t value_bytes);

  // Appends a sample, its label values in the order of the descriptor's variable labels;
  // a number of values other than the descriptor's is a programming error and aborts.
  // Label values are checked for UTF-8 when gathered.
  void Add(std::span<const std::string_view> label_values, double value);
  void Add(std::initializer_list<std::string_view> label_values, double value) {
    Add(std::span<const std::string_view>(label_values.begin(), label_values.size()), value);
  }

  const std::shared_ptr<const Desc>& GetDesc() const { return desc_; }
  std::size_t Size() const { return values_.size(); }
  // The label value of the sample's `label`-th variable label.
  std::string_view LabelValue(std::size_t sample, std::size_t label) const {
    const std::size_t v = sample * labels_ + label;
    const std::size_t begin = v == 0 ? 0 : ends_[v - 1];
    return std::string_view(text_).substr(begin, ends_[v] - begin);
  }
  double Value(std::size_t sample) const { return values_[sample]; }
  std::size_t LabelValueBytes() const { return text_.size(); }

  // The storage whole: every label value back to back, their end offsets, the values.
  std::string_view LabelText() const { return text_; }
  std::span<const std::uint32_t> LabelEnds() const { return ends_; }
  std::span<const double> Values() const { return values_; }

 private:
  std::shared_ptr<const Desc> desc_;
  std::size_t labels_ = 0;            // the descriptor's number of variable labels
  std::string text_;                  // every label value back to back
  std::vector<std::uint32_t> ends_;   // end offset of every label value in text_
  std::vector<double> values_;
};

// Where a collector sends its samples: one ConstMetric at a time through the call
// operator, or a whole SampleBatch through Send. A sink made from a function of one
// ConstMetric receives a batch as its samples one by one; a Registry takes it whole.
class MetricSink {
 public:
  using One = std::function<void(ConstMetric)>;
  using Batch = std::function<void(const SampleBatch&)>;

  template <typename F>
    requires(std::is_invocable_v<F&, ConstMetric> && !std::is_same_v<std::remove_cvref_t<F>, MetricSink>)
  MetricSink(F one) : one_(std::move(one)) {}  // implicit: any function of one sample is a sink
  MetricSink(One one, Batch batch) : one_(std::move(one)), batch_(std::move(batch)) {}

  void operator()(ConstMetric metric) const { one_(std::move(metric)); }
  void Send(const SampleBatch& batch) const;

 private:
  One one_;
  Batch batch_;  // empty: batches go to one_ sample by sample
};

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
