// The gathered data model: metric families and their samples, the form in which a
// Registry hands a scrape's data to the encoders.
//
// A MetricFamily is a name, a help text, a type and its samples; each sample has its
// labels ordered by label name, stored compactly in the family. The types are plain values
// owned by whoever holds them, safe to read from several threads and to move between
// threads. The helpers below are the name and text rules every family obeys.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace conntally::prom {

// The value types a constant sample can have.
enum class MetricType { kCounter, kGauge, kUntyped };

// "counter", "gauge" or "untyped", as the text format's TYPE line writes it.
std::string_view TypeName(MetricType type);

// One label of a sample as its family hands it out: views into the family's storage,
// valid while the family lives and is not changed.
struct LabelPair {
  std::string_view name;
  std::string_view value;

  friend bool operator==(const LabelPair&, const LabelPair&) = default;
};

// One sample. Its labels live in its family (MetricFamily::Label): the label names once
// per label set, the values back to back, so that a sample costs no allocation of its own.
struct Sample {
  std::uint32_t label_set = 0;    // index of its label names in the family
  std::uint32_t first_value = 0;  // index of its first label value in the family
  double value = 0;
  std::optional<std::int64_t> timestamp_ms;  // written only when set
};

class MetricFamily {
 public:
  std::string name;
  std::string help;
  MetricType type = MetricType::kUntyped;
  std::vector<Sample> samples;  // ordered by label values (see Registry::Gather)

  MetricFamily() = default;
  MetricFamily(std::string name, std::string help, MetricType type)
      : name(std::move(name)), help(std::move(help)), type(type) {}

  // The index of this set of label names (ordered by name), added when new.
  std::uint32_t LabelSet(std::span<const std::string> sorted_names);
  // Appends a sample of that label set, its values in label-name order.
  void AddSample(std::uint32_t label_set, std::span<const std::string_view> values, double value,
                 std::optional<std::int64_t> timestamp_ms = std::nullopt);
  // Appends values.size() samples of that label set, each with the set's number of label
  // values: `text` holds them all back to back in label-name order, sample after sample,
  // `ends` their end offsets in `text`.
  void AddSamples(std::uint32_t label_set, std::string_view text, std::span<const std::uint32_t> ends,
                  std::span<const double> values);
  // The same, from a table of name/value pairs ordered by name (tests and small callers).
  void AddSample(std::initializer_list<std::pair<std::string_view, std::string_view>> labels, double value,
                 std::optional<std::int64_t> timestamp_ms = std::nullopt);

  std::size_t LabelCount(const Sample& sample) const { return label_sets_[sample.label_set].size(); }
  // The sample's i-th label in label-name order.
  LabelPair Label(const Sample& sample, std::size_t i) const {
    const std::size_t v = sample.first_value + i;
    const std::size_t begin = v == 0 ? 0 : value_ends_[v - 1];
    return {label_sets_[sample.label_set][i], std::string_view(values_).substr(begin, value_ends_[v] - begin)};
  }
  std::vector<LabelPair> Labels(const Sample& sample) const;
  // The label names of a label set, ordered by name.
  std::span<const std::string> LabelNames(std::uint32_t label_set) const { return label_sets_[label_set]; }
  std::size_t LabelSetCount() const { return label_sets_.size(); }
  std::size_t LabelValueBytes() const { return values_.size(); }

  // Room for this many more samples of `labels` labels with `value_bytes` bytes of values.
  void Reserve(std::size_t more_samples, std::size_t labels, std::size_t value_bytes);
  // Empties the family for reuse; its buffers keep their capacity.
  void Clear();

 private:
  std::vector<std::vector<std::string>> label_sets_;
  std::string values_;                     // every label value back to back
  std::vector<std::uint32_t> value_ends_;  // end offset of every value in values_
};

// [a-zA-Z_:][a-zA-Z0-9_:]*
bool IsValidMetricName(std::string_view name);

// [a-zA-Z_][a-zA-Z0-9_]*
bool IsValidLabelName(std::string_view name);

// Well-formed UTF-8: no stray continuation bytes, no overlong forms, no surrogates,
// nothing above U+10FFFF.
bool IsValidUtf8(std::string_view text);

// The text double-quoted with every byte recoverable and nothing unprintable
// (util::AppendQuoted), for error messages: safe whatever the text holds.
std::string Quote(std::string_view text);

}  // namespace conntally::prom
