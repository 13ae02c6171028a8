#include "prom/proto_format.h"

#include <bit>
#include <cstdint>
#include <string_view>
#include <vector>

#include <google/protobuf/arena.h>
#include <google/protobuf/text_format.h>

#include "prom/metrics.pb.h"

namespace conntally::prom {

namespace {

namespace pb = ::io::prometheus::client;

pb::MetricType ProtoType(MetricType type) {
  switch (type) {
    case MetricType::kCounter:
      return pb::COUNTER;
    case MetricType::kGauge:
      return pb::GAUGE;
    case MetricType::kUntyped:
      return pb::UNTYPED;
  }
  return pb::UNTYPED;
}

// Builds the message on the arena, which owns it.
pb::MetricFamily* ToProto(const MetricFamily& family, google::protobuf::Arena* arena) {
  auto* message = google::protobuf::Arena::CreateMessage<pb::MetricFamily>(arena);
  message->set_name(family.name);
  message->set_help(family.help);
  message->set_type(ProtoType(family.type));
  message->mutable_metric()->Reserve(static_cast<int>(family.samples.size()));
  for (const Sample& sample : family.samples) {
    pb::Metric* metric = message->add_metric();
    for (const LabelPair& label : sample.labels) {
      pb::LabelPair* pair = metric->add_label();
      pair->set_name(label.name);
      pair->set_value(label.value);
    }
    switch (family.type) {
      case MetricType::kCounter:
        metric->mutable_counter()->set_value(sample.value);
        break;
      case MetricType::kGauge:
        metric->mutable_gauge()->set_value(sample.value);
        break;
      case MetricType::kUntyped:
        metric->mutable_untyped()->set_value(sample.value);
        break;
    }
    if (sample.timestamp_ms) metric->set_timestamp_ms(*sample.timestamp_ms);
  }
  return message;
}

// An arena for one family's message: large blocks, since a family may hold many
// thousands of samples and each costs a few small objects.
google::protobuf::ArenaOptions FamilyArenaOptions() {
  google::protobuf::ArenaOptions options;
  options.start_block_size = 64 << 10;
  options.max_block_size = 1 << 20;
  return options;
}

void AppendTextForm(const MetricFamily& family, bool single_line, std::string* out) {
  google::protobuf::Arena arena(FamilyArenaOptions());
  const pb::MetricFamily* message = ToProto(family, &arena);
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(single_line);
  printer.SetUseUtf8StringEscaping(true);
  std::string text;
  printer.PrintToString(*message, &text);
  if (single_line) {
    // The single-line printer leaves a blank after the last field.
    while (!text.empty() && text.back() == ' ') text.pop_back();
  }
  out->append(text);
  out->push_back('\n');
}

// The binary form is written directly rather than through message objects: a family
// of many thousands of samples would cost several small objects per sample. Fields go
// out in field-number order, which makes the bytes those the protobuf runtime writes for
// the same message. Field numbers are those of metrics.proto.
namespace wire {

constexpr std::uint32_t kFamilyName = 1, kFamilyHelp = 2, kFamilyType = 3, kFamilyMetric = 4;
constexpr std::uint32_t kMetricLabel = 1, kMetricGauge = 2, kMetricCounter = 3, kMetricUntyped = 5,
                        kMetricTimestampMs = 6;
constexpr std::uint32_t kLabelName = 1, kLabelValue = 2;
constexpr std::uint32_t kValue = 1;  // of Gauge, Counter and Untyped
constexpr std::uint32_t kVarint = 0, kFixed64 = 1, kLengthDelimited = 2;

std::size_t VarintSize(std::uint64_t v) {
  std::size_t n = 1;
  for (; v >= 0x80; v >>= 7) ++n;
  return n;
}

// Every field number here is below 16, so every tag is one byte.
std::size_t BytesFieldSize(std::size_t length) { return 1 + VarintSize(length) + length; }

void PutVarint(std::uint64_t v, std::string* out) {
  for (; v >= 0x80; v >>= 7) out->push_back(static_cast<char>((v & 0x7F) | 0x80));
  out->push_back(static_cast<char>(v));
}

void PutTag(std::uint32_t field, std::uint32_t wire_type, std::string* out) { PutVarint(field << 3 | wire_type, out); }

void PutBytes(std::uint32_t field, std::string_view bytes, std::string* out) {
  PutTag(field, kLengthDelimited, out);
  PutVarint(bytes.size(), out);
  out->append(bytes);
}

std::size_t LabelPairSize(const LabelPair& label) {
  return BytesFieldSize(label.name.size()) + BytesFieldSize(label.value.size());
}

constexpr std::size_t kValueMessageSize = 1 + 8;  // tag and a double

std::size_t MetricSize(const Sample& sample) {
  std::size_t size = BytesFieldSize(kValueMessageSize);
  for (const LabelPair& label : sample.labels) size += BytesFieldSize(LabelPairSize(label));
  if (sample.timestamp_ms) size += 1 + VarintSize(static_cast<std::uint64_t>(*sample.timestamp_ms));
  return size;
}

std::uint32_t ValueField(MetricType type) {
  switch (type) {
    case MetricType::kCounter:
      return kMetricCounter;
    case MetricType::kGauge:
      return kMetricGauge;
    case MetricType::kUntyped:
      return kMetricUntyped;
  }
  return kMetricUntyped;
}

void PutDelimitedFamily(const MetricFamily& family, std::string* out) {
  std::vector<std::size_t> metric_sizes;
  metric_sizes.reserve(family.samples.size());
  std::size_t size = BytesFieldSize(family.name.size()) + BytesFieldSize(family.help.size()) + 1 +
                     VarintSize(static_cast<std::uint64_t>(ProtoType(family.type)));
  for (const Sample& sample : family.samples) {
    metric_sizes.push_back(MetricSize(sample));
    size += BytesFieldSize(metric_sizes.back());
  }
  out->reserve(out->size() + VarintSize(size) + size);

  PutVarint(size, out);
  PutBytes(kFamilyName, family.name, out);
  PutBytes(kFamilyHelp, family.help, out);
  PutTag(kFamilyType, kVarint, out);
  PutVarint(static_cast<std::uint64_t>(ProtoType(family.type)), out);
  const std::uint32_t value_field = ValueField(family.type);
  for (std::size_t i = 0; i < family.samples.size(); ++i) {
    const Sample& sample = family.samples[i];
    PutTag(kFamilyMetric, kLengthDelimited, out);
    PutVarint(metric_sizes[i], out);
    for (const LabelPair& label : sample.labels) {
      PutTag(kMetricLabel, kLengthDelimited, out);
      PutVarint(LabelPairSize(label), out);
      PutBytes(kLabelName, label.name, out);
      PutBytes(kLabelValue, label.value, out);
    }
    PutTag(value_field, kLengthDelimited, out);
    PutVarint(kValueMessageSize, out);
    PutTag(kValue, kFixed64, out);
    const auto bits = std::bit_cast<std::uint64_t>(sample.value);
    for (int shift = 0; shift < 64; shift += 8) out->push_back(static_cast<char>(bits >> shift));  // little-endian
    if (sample.timestamp_ms) {
      PutTag(kMetricTimestampMs, kVarint, out);
      PutVarint(static_cast<std::uint64_t>(*sample.timestamp_ms), out);
    }
  }
}

}  // namespace wire

}  // namespace

void EncodeProtoDelimited(const MetricFamily& family, std::string* out) { wire::PutDelimitedFamily(family, out); }

void EncodeProtoText(const MetricFamily& family, std::string* out) { AppendTextForm(family, false, out); }

void EncodeProtoCompactText(const MetricFamily& family, std::string* out) { AppendTextForm(family, true, out); }

}  // namespace conntally::prom
