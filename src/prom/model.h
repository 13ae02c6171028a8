// The gathered data model: metric families and their samples, the form in which a
// Registry hands a scrape's data to the encoders.
//
// A MetricFamily is a name, a help text, a type and its samples; each sample carries its
// labels ordered by label name. The types are plain values owned by whoever holds them,
// safe to read from several threads and to move between threads. The helpers below are
// the name and text rules every family obeys.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace conntally::prom {

// The value types a constant sample can have.
enum class MetricType { kCounter, kGauge, kUntyped };

// "counter", "gauge" or "untyped", as the text format's TYPE line writes it.
std::string_view TypeName(MetricType type);

struct LabelPair {
  std::string name;
  std::string value;

  friend bool operator==(const LabelPair&, const LabelPair&) = default;
};

struct Sample {
  std::vector<LabelPair> labels;  // ordered by name, byte by byte
  double value = 0;
  std::optional<std::int64_t> timestamp_ms;  // written only when set
};

struct MetricFamily {
  std::string name;
  std::string help;
  MetricType type = MetricType::kUntyped;
  std::vector<Sample> samples;  // ordered by label values (see Registry::Gather)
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
