/*
 * Holds metric type names, name and UTF-8 checks, and the compact sample store of a metric family.
 * Each distinct set of label names is stored once in label_sets_. A sample keeps the index of its
 * label set and the index of its first entry in value_ends_. All label values of a family sit back
 * to back in values_, and value_ends_ holds the offset just past each value. Clear empties every
 * buffer but keeps its capacity for reuse.
 */
#include "prom/model.h"

#include <algorithm>

#include "util/quote.h"

namespace conntally::prom {

namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string_view TypeName(MetricType type) {
  switch (type) {
    case MetricType::kCounter:
      return "counter";
    case MetricType::kGauge:
      return "gauge";
    case MetricType::kUntyped:
      return "untyped";
  }
  // Reached only for an enum value outside the listed cases.
  return "untyped";
}

bool IsValidMetricName(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    // A digit is allowed only after the first character. Metric names also allow ':', which label
    // names below do not.
    if (!(IsAlpha(c) || c == '_' || c == ':' || (i > 0 && IsDigit(c)))) return false;
  }
  return true;
}

bool IsValidLabelName(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (!(IsAlpha(c) || c == '_' || (i > 0 && IsDigit(c)))) return false;
  }
  return true;
}

bool IsValidUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int extra;
    // The second byte's range is narrowed below for leads whose sequences could be overlong,
    // surrogates or beyond U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      if (c == 0xE0) lo = 0xA0;  // overlong
      if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      if (c == 0xF0) lo = 0x90;  // overlong
      if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
      return false;
    }
    // The lead byte needs extra following bytes. For example, E2 82 at the end has extra 2 but
    // only 2 bytes from p, so it is rejected.
    if (end - p <= extra) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (int i = 2; i <= extra; ++i) {
      // The third and fourth bytes must have the continuation form 10xxxxxx.
      if ((p[i] & 0xC0) != 0x80) return false;
    }
    p += extra + 1;
  }
  return true;
}

std::uint32_t MetricFamily::LabelSet(std::span<const std::string> sorted_names) {
  // A linear search over the stored sets, so an equal set of names, in the same order, reuses its
  // index instead of adding a duplicate.
  for (std::size_t i = 0; i < label_sets_.size(); ++i) {
    if (std::equal(label_sets_[i].begin(), label_sets_[i].end(), sorted_names.begin(), sorted_names.end())) {
      return static_cast<std::uint32_t>(i);
    }
  }
  label_sets_.emplace_back(sorted_names.begin(), sorted_names.end());
  return static_cast<std::uint32_t>(label_sets_.size() - 1);
}

void MetricFamily::AddSample(std::uint32_t label_set, std::span<const std::string_view> values, double value,
                             std::optional<std::int64_t> timestamp_ms) {
  // value_ends_.size() is taken before this sample's values are appended, so it indexes the
  // sample's first value.
  samples.push_back(Sample{label_set, static_cast<std::uint32_t>(value_ends_.size()), value, timestamp_ms});
  for (std::string_view v : values) {
    values_.append(v);
    value_ends_.push_back(static_cast<std::uint32_t>(values_.size()));
  }
}

// text holds many samples' values back to back, and each entry of ends is an offset from the start
// of text. Each sample takes `labels` consecutive ends. For example, with 2 labels the first
// sample starts at the current value_ends_ size n and the next at n + 2.
void MetricFamily::AddSamples(std::uint32_t label_set, std::string_view text, std::span<const std::uint32_t> ends,
                              std::span<const double> values) {
  const std::size_t labels = label_sets_[label_set].size();
  const auto offset = static_cast<std::uint32_t>(values_.size());
  auto first_value = static_cast<std::uint32_t>(value_ends_.size());
  // Reserving first means the appends below do not reallocate one at a time.
  Reserve(values.size(), labels, text.size());
  values_.append(text);
  // The offsets are shifted by the bytes already in values_. For example, 10 existing bytes turn
  // ends 2 and 5 into 12 and 15.
  for (const std::uint32_t end : ends) value_ends_.push_back(offset + end);
  for (const double value : values) {
    samples.push_back(Sample{label_set, first_value, value, std::nullopt});
    first_value += static_cast<std::uint32_t>(labels);
  }
}

void MetricFamily::AddSample(std::initializer_list<std::pair<std::string_view, std::string_view>> labels,
                             double value, std::optional<std::int64_t> timestamp_ms) {
  std::vector<std::string> names;
  std::vector<std::string_view> values;
  for (const auto& [n, v] : labels) {
    names.emplace_back(n);
    values.push_back(v);
  }
  // Names are used in the order given, so a different order forms a different label set.
  AddSample(LabelSet(names), values, value, timestamp_ms);
}

std::vector<LabelPair> MetricFamily::Labels(const Sample& sample) const {
  std::vector<LabelPair> labels;
  for (std::size_t i = 0; i < LabelCount(sample); ++i) labels.push_back(Label(sample, i));
  return labels;
}

void MetricFamily::Reserve(std::size_t more_samples, std::size_t labels, std::size_t value_bytes) {
  // Growing by at least half keeps many small reservations linear.
  const auto grow = [](auto& buffer, std::size_t more) {
    // For example, size 90, capacity 100 and 20 more reserve max(110, 150) = 150.
    if (buffer.size() + more > buffer.capacity()) buffer.reserve(std::max(buffer.size() + more, buffer.capacity() * 3 / 2));
  };
  grow(samples, more_samples);
  grow(value_ends_, more_samples * labels);
  grow(values_, value_bytes);
}

void MetricFamily::Clear() {
  name.clear();
  help.clear();
  type = MetricType::kUntyped;
  samples.clear();
  label_sets_.clear();
  values_.clear();
  value_ends_.clear();
}

std::string Quote(std::string_view text) {
  std::string out;
  util::AppendQuoted(out, text);
  return out;
}

}  // namespace conntally::prom
