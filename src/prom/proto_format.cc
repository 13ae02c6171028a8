#include "prom/proto_format.h"

#include <bit>
#include <cstdint>
#include <cstring>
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
    for (std::size_t i = 0; i < family.LabelCount(sample); ++i) {
      const LabelPair label = family.Label(sample, i);
      pb::LabelPair* pair = metric->add_label();
      pair->set_name(std::string(label.name));
      pair->set_value(std::string(label.value));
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

// The writers put their field at p and return its end.
char* PutVarint(std::uint64_t v, char* p) {
  for (; v >= 0x80; v >>= 7) *p++ = static_cast<char>((v & 0x7F) | 0x80);
  *p++ = static_cast<char>(v);
  return p;
}

char* PutTag(std::uint32_t field, std::uint32_t wire_type, char* p) { return PutVarint(field << 3 | wire_type, p); }

char* PutBytes(std::uint32_t field, std::string_view bytes, char* p) {
  p = PutTag(field, kLengthDelimited, p);
  p = PutVarint(bytes.size(), p);
  std::memcpy(p, bytes.data(), bytes.size());
  return p + bytes.size();
}

std::size_t LabelPairSize(const LabelPair& label) {
  return BytesFieldSize(label.name.size()) + BytesFieldSize(label.value.size());
}

constexpr std::size_t kValueMessageSize = 1 + 8;  // tag and a double

std::size_t MetricSize(const MetricFamily& family, const Sample& sample) {
  std::size_t size = BytesFieldSize(kValueMessageSize);
  for (std::size_t i = 0; i < family.LabelCount(sample); ++i) size += BytesFieldSize(LabelPairSize(family.Label(sample, i)));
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
  // Each sample's size is worked out twice, which is cheaper than keeping the sizes.
  std::size_t size = BytesFieldSize(family.name.size()) + BytesFieldSize(family.help.size()) + 1 +
                     VarintSize(static_cast<std::uint64_t>(ProtoType(family.type)));
  for (const Sample& sample : family.samples) size += BytesFieldSize(MetricSize(family, sample));
  const std::size_t start = out->size();
  out->resize_and_overwrite(start + VarintSize(size) + size, [&](char* buffer, std::size_t) {
    char* p = PutVarint(size, buffer + start);
    p = PutBytes(kFamilyName, family.name, p);
    p = PutBytes(kFamilyHelp, family.help, p);
    p = PutTag(kFamilyType, kVarint, p);
    p = PutVarint(static_cast<std::uint64_t>(ProtoType(family.type)), p);
    const std::uint32_t value_field = ValueField(family.type);
    for (const Sample& sample : family.samples) {
      p = PutTag(kFamilyMetric, kLengthDelimited, p);
      p = PutVarint(MetricSize(family, sample), p);
      for (std::size_t j = 0; j < family.LabelCount(sample); ++j) {
        const LabelPair label = family.Label(sample, j);
        p = PutTag(kMetricLabel, kLengthDelimited, p);
        p = PutVarint(LabelPairSize(label), p);
        p = PutBytes(kLabelName, label.name, p);
        p = PutBytes(kLabelValue, label.value, p);
      }
      p = PutTag(value_field, kLengthDelimited, p);
      p = PutVarint(kValueMessageSize, p);
      p = PutTag(kValue, kFixed64, p);
      const auto bits = std::bit_cast<std::uint64_t>(sample.value);
      for (int shift = 0; shift < 64; shift += 8) *p++ = static_cast<char>(bits >> shift);  // little-endian
      if (sample.timestamp_ms) {
        p = PutTag(kMetricTimestampMs, kVarint, p);
        p = PutVarint(static_cast<std::uint64_t>(*sample.timestamp_ms), p);
      }
    }
    return static_cast<std::size_t>(p - buffer);
  });
}

}  // namespace wire

}  // namespace

void EncodeProtoDelimited(const MetricFamily& family, std::string* out) { wire::PutDelimitedFamily(family, out); }

void EncodeProtoText(const MetricFamily& family, std::string* out) { AppendTextForm(family, false, out); }

void EncodeProtoCompactText(const MetricFamily& family, std::string* out) { AppendTextForm(family, true, out); }

}  // namespace conntally::prom
