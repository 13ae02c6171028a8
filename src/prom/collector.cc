/*
 * Builds single samples and sample batches, checking descriptor validity and the number of label
 * values. The Must variants and SampleBatch print to standard error and abort on failure.
 * MetricSink::Send passes a batch whole to its batch function, or expands it into one ConstMetric
 * per sample.
 */
#include "prom/collector.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

namespace conntally::prom {

util::Result<ConstMetric> NewConstMetric(std::shared_ptr<const Desc> desc, std::vector<std::string> label_values,
                                         double value) {
  // An invalid descriptor fails before the label count is compared.
  if (!desc->Check()) return std::unexpected(desc->Check().error());
  if (label_values.size() != desc->VariableLabels().size()) {
    return util::Fail(fmt::format("inconsistent label cardinality for metric {}: expected {} label values but got {}",
                                  Quote(desc->Name()), desc->VariableLabels().size(), label_values.size()));
  }
  return ConstMetric(std::move(desc), std::move(label_values), value);
}

ConstMetric MustNewConstMetric(std::shared_ptr<const Desc> desc, std::vector<std::string> label_values,
                               double value) {
  auto metric = NewConstMetric(std::move(desc), std::move(label_values), value);
  if (!metric) {
    fmt::print(stderr, "{}\n", metric.error().Text());
    std::abort();
  }
  return *std::move(metric);
}

SampleBatch::SampleBatch(std::shared_ptr<const Desc> desc) { Reset(std::move(desc)); }

// labels_ is read before `desc` is moved away. The clears keep the buffers' capacity for reuse.
void SampleBatch::Reset(std::shared_ptr<const Desc> desc) {
  if (!desc->Check()) {
    fmt::print(stderr, "{}\n", desc->Check().error().Text());
    std::abort();
  }
  labels_ = desc->VariableLabels().size();
  desc_ = std::move(desc);
  text_.clear();
  ends_.clear();
  values_.clear();
}

void SampleBatch::Reserve(std::size_t samples, std::size_t value_bytes) {
  text_.reserve(value_bytes);
  // ends_ holds one offset per label per sample, so 100 samples with 3 labels reserve 300.
  ends_.reserve(samples * labels_);
  values_.reserve(samples);
}

void SampleBatch::Add(std::span<const std::string_view> label_values, double value) {
  if (label_values.size() != labels_) {
    fmt::print(stderr, "inconsistent label cardinality for metric {}: expected {} label values but got {}\n",
               Quote(desc_->Name()), labels_, label_values.size());
    std::abort();
  }
  // Offsets are cumulative. With values "a" and "bc", text_ becomes "abc" and ends_ becomes [1,
  // 3], so LabelValue(0, 1) starts at 1 with length 2.
  for (std::string_view v : label_values) {
    text_.append(v);
    ends_.push_back(static_cast<std::uint32_t>(text_.size()));
  }
  values_.push_back(value);
}

void MetricSink::Send(const SampleBatch& batch) const {
  if (batch_) {
    batch_(batch);
    return;
  }
  // Fallback when no batch function is set. Every label value is copied into a new string, and
  // each sample goes through MustNewConstMetric in batch order.
  const std::size_t labels = batch.GetDesc()->VariableLabels().size();
  for (std::size_t i = 0; i < batch.Size(); ++i) {
    std::vector<std::string> values;
    values.reserve(labels);
    for (std::size_t j = 0; j < labels; ++j) values.emplace_back(batch.LabelValue(i, j));
    one_(MustNewConstMetric(batch.GetDesc(), std::move(values), batch.Value(i)));
  }
}

void Collector::Describe(const DescSink& /*sink*/) {}

}  // namespace conntally::prom
