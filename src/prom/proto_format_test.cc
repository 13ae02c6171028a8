/*
 * Checks the hand-written binary encoder against the protobuf runtime byte for byte, and checks
 * the two text forms against the same message. Families() supplies cases that varint lengths,
 * escaping or double encoding could get wrong. Each one is encoded, parsed by the runtime and
 * written back for comparison.
 */
#include "prom/proto_format.h"

#include <bit>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/delimited_message_util.h>
#include <gtest/gtest.h>

#include "prom/metrics.pb.h"

namespace conntally::prom {
namespace {

namespace pb = ::io::prometheus::client;

std::vector<MetricFamily> Families() {
  // 300 bytes needs two varint length bytes (300 >= 128), and so do the label value built from it
  // and the help of "up".
  const std::string long_text(300, 'x');  // lengths that take two varint bytes
  std::vector<MetricFamily> families;
  MetricFamily& conns = families.emplace_back("conns", "TCP connections", MetricType::kGauge);
  conns.AddSample({{"port", "22"}, {"tcp_version", "4"}}, 3);
  conns.AddSample({{"port", "443"}, {"tcp_version", "4"}}, 1e6, 1700000000123);
  MetricFamily& requests = families.emplace_back("requests_total", "", MetricType::kCounter);
  // The value adds non-ASCII bytes and characters the text forms must escape. The timestamp -1,
  // cast to uint64, takes a full ten varint bytes, as does the int64 minimum below.
  requests.AddSample({{"path", long_text + "ü\n\"\\"}}, 0.25, -1);
  requests.AddSample({{"path", ""}}, std::numeric_limits<double>::infinity(),
                     std::numeric_limits<std::int64_t>::min());
  MetricFamily& up = families.emplace_back("up", long_text, MetricType::kUntyped);
  // -0.0 and the smallest subnormal test that the double's bits go out unchanged, and a zero
  // timestamp is still present and must be written.
  up.AddSample({}, -0.0, 0);
  up.AddSample({}, 5e-324);
  // A family with no samples still encodes its name, help and type.
  families.emplace_back("empty", "no samples", MetricType::kGauge);
  return families;
}

// The encoder's bytes are exactly what the protobuf runtime writes for the message it
// reads from them, and that message is the one the text forms describe.
TEST(EncodeProtoDelimitedTest, MatchesTheRuntime) {
  for (const MetricFamily& family : Families()) {
    std::string body = "\x01z";  // earlier output stays as it is
    EncodeProtoDelimited(family, &body);
    ASSERT_EQ(body.substr(0, 2), "\x01z");

    google::protobuf::io::ArrayInputStream input(body.data() + 2, static_cast<int>(body.size() - 2));
    pb::MetricFamily parsed;
    bool clean_eof = false;
    // Exactly one delimited message follows the prefix, so a second parse fails at a clean end of
    // input.
    ASSERT_TRUE(google::protobuf::util::ParseDelimitedFromZeroCopyStream(&parsed, &input, &clean_eof)) << family.name;
    EXPECT_FALSE(google::protobuf::util::ParseDelimitedFromZeroCopyStream(&parsed, &input, &clean_eof));
    EXPECT_TRUE(clean_eof) << family.name;

    std::string rewritten;
    google::protobuf::io::StringOutputStream output(&rewritten);
    ASSERT_TRUE(google::protobuf::util::SerializeDelimitedToZeroCopyStream(parsed, &output));
    // Reserializing the parsed message must give back the encoder's exact bytes, which pins field
    // order and every length prefix.
    EXPECT_EQ(body.substr(2), rewritten) << family.name;

    std::string text;
    EncodeProtoText(family, &text);
    pb::MetricFamily from_text;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &from_text)) << text;
    EXPECT_EQ(from_text.SerializeAsString(), parsed.SerializeAsString()) << text;

    EXPECT_EQ(parsed.name(), family.name);
    ASSERT_EQ(parsed.metric_size(), static_cast<int>(family.samples.size()));
    for (int i = 0; i < parsed.metric_size(); ++i) {
      const pb::Metric& m = parsed.metric(i);
      const Sample& s = family.samples[static_cast<std::size_t>(i)];
      const double value = family.type == MetricType::kGauge     ? m.gauge().value()
                           : family.type == MetricType::kCounter ? m.counter().value()
                                                                 : m.untyped().value();
      // Bits are compared because -0.0 == 0.0 would hide a lost sign.
      EXPECT_EQ(std::bit_cast<std::uint64_t>(value), std::bit_cast<std::uint64_t>(s.value));
      EXPECT_EQ(m.has_timestamp_ms(), s.timestamp_ms.has_value());
      // An absent timestamp reads back as 0, which is why value_or(0) pairs with the presence
      // check above.
      EXPECT_EQ(m.timestamp_ms(), s.timestamp_ms.value_or(0));
      ASSERT_EQ(m.label_size(), static_cast<int>(family.LabelCount(s)));
      for (int j = 0; j < m.label_size(); ++j) {
        EXPECT_EQ(m.label(j).name(), family.Label(s, static_cast<std::size_t>(j)).name);
        EXPECT_EQ(m.label(j).value(), family.Label(s, static_cast<std::size_t>(j)).value);
      }
    }
  }
}

TEST(EncodeProtoTextTest, OneFamilyPerBlockOrLine) {
  const MetricFamily family = Families()[0];
  std::string text;
  EncodeProtoText(family, &text);
  EXPECT_EQ(text.substr(0, text.find('\n')), "name: \"conns\"");
  // The printer ends its last line with a line feed and the encoder adds another, leaving a blank
  // line after the family.
  EXPECT_TRUE(text.ends_with("}\n\n")) << text;

  std::string compact;
  EncodeProtoCompactText(family, &compact);
  // The compact form keeps no blank before its line feed, and 1e6 prints as 1000000.
  EXPECT_EQ(compact,
            "name: \"conns\" help: \"TCP connections\" type: GAUGE "
            "metric { label { name: \"port\" value: \"22\" } label { name: \"tcp_version\" value: \"4\" } "
            "gauge { value: 3 } } "
            "metric { label { name: \"port\" value: \"443\" } label { name: \"tcp_version\" value: \"4\" } "
            "gauge { value: 1000000 } timestamp_ms: 1700000000123 }\n");
}

}  // namespace
}  // namespace conntally::prom
