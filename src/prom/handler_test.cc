/*
 * Tests the metrics handler from gather to response, and the gzip writer on its own. The fixture
 * registers one collector that emits a gauge sample for each entry of ports_, so a test sets
 * ports_ and calls Get, and every call gathers afresh. Bodies are read back with zlib for gzip and
 * with protobuf's delimited and text parsers, then compared with the uncompressed response to the
 * same request. The gzip tests compress bodies one after another so that the pooled deflate states
 * are reused, and they compare the sizes with zlib's default level.
 */
#include "prom/handler.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/delimited_message_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include "prom/gzip.h"
#include "prom/metrics.pb.h"
#include "prom/test_collector.h"
#include "prom/test_media_types.h"

namespace conntally::prom {
namespace {

namespace pb = ::io::prometheus::client;

using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr char kTextType[] = "text/plain; version=0.0.4; charset=utf-8; escaping=underscores";

// Inflates one gzip member with zlib and fails the test unless the stream ends exactly where the
// input does. Window bits 15 + 16 tell zlib to expect a gzip header and trailer rather than a zlib
// wrapper.
std::string Gunzip(const std::string& data) {
  z_stream stream{};
  EXPECT_EQ(inflateInit2(&stream, 15 + 16), Z_OK);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[4096];
  int rc = Z_OK;
  // inflate returns Z_OK while it makes progress. The loop leaves on Z_STREAM_END at the member's
  // end, or on any error, which the check after the loop then reports.
  while (rc == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(buf);
    stream.avail_out = sizeof buf;
    rc = inflate(&stream, Z_NO_FLUSH);
    out.append(buf, sizeof buf - stream.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END);
  // Input left after the stream end would mean a second member or trailing bytes.
  EXPECT_EQ(stream.avail_in, 0u);
  inflateEnd(&stream);
  return out;
}

// A registry holding one unchecked collector that sends, on every gather, one gauge
// sample per port — the shape of the daemon's own metric.
class HandlerTest : public testing::Test {
 protected:
  HandlerTest() {
    EXPECT_TRUE(registry_
                    ->Register(std::make_shared<FuncCollector>([this](const MetricSink& sink) {
                      // The lambda reads ports_ at gather time, so a test may replace ports_
                      // between calls to Get and each call sees the new set.
                      for (const auto& [port, count] : ports_) sink(MustNewConstMetric(desc_, {port, "4"}, count));
                    }))
                    .has_value());
  }

  Response Get(RequestHeaders headers = {}) const { return handler_.Handle("GET", headers); }

  std::shared_ptr<const Desc> desc_ =
      NewDesc("netstat_tcp_longterm_connections_total", "TCP connections that are established for a minimal duration",
              {"port", "tcp_version"}, MetricType::kGauge);
  std::map<std::string, double> ports_;
  std::shared_ptr<Registry> registry_ = std::make_shared<Registry>();
  // Declared after registry_, so registry_ is already built when the handler takes its shared
  // pointer, because members are initialised in declaration order.
  Handler handler_{registry_};
};

TEST_F(HandlerTest, TextExposition) {
  ports_ = {{"22", 3}, {"443", 2}};
  Response r = Get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers, (Headers{{"Content-Type", kTextType}}));
  EXPECT_EQ(r.body,
            "# HELP netstat_tcp_longterm_connections_total TCP connections that are established for a minimal "
            "duration\n"
            "# TYPE netstat_tcp_longterm_connections_total gauge\n"
            "netstat_tcp_longterm_connections_total{port=\"22\",tcp_version=\"4\"} 3\n"
            "netstat_tcp_longterm_connections_total{port=\"443\",tcp_version=\"4\"} 2\n");

  // The expected order 10000, 443, 80 is the byte order of the port strings, which is also the
  // map's order. 2e6 is written as 2e+06.
  ports_ = {{"80", 1}, {"443", 1}, {"10000", 2e6}};
  r = Get();
  // Adding 6, the length of "gauge\n", skips the HELP and TYPE lines and leaves only the sample
  // lines.
  EXPECT_EQ(r.body.substr(r.body.find("gauge\n") + 6),
            "netstat_tcp_longterm_connections_total{port=\"10000\",tcp_version=\"4\"} 2e+06\n"
            "netstat_tcp_longterm_connections_total{port=\"443\",tcp_version=\"4\"} 1\n"
            "netstat_tcp_longterm_connections_total{port=\"80\",tcp_version=\"4\"} 1\n");
}

TEST_F(HandlerTest, EveryMethodIsAnsweredAlike) {
  ports_ = {{"22", 3}};
  const Response get = Get();
  // The empty method is included, so even no method at all gets the GET answer.
  for (const char* method : {"POST", "HEAD", "DELETE", ""}) {
    const Response r = handler_.Handle(method, {});
    EXPECT_EQ(r.status, get.status) << method;
    EXPECT_EQ(r.headers, get.headers) << method;
    EXPECT_EQ(r.body, get.body) << method;
  }
}

TEST_F(HandlerTest, AcceptWithOpenMetricsFirst) {
  ports_ = {{"22", 3}};
  const Response r = Get({{"Accept",
                           "application/openmetrics-text; version=1.0.0; escaping=allow-utf-8; q=0.6, "
                           "text/plain; version=0.0.4; q=0.3"}});
  // Although OpenMetrics has the higher q, the reply is the 0.0.4 text format. Its escaping is
  // allow-utf-8 rather than kTextType's underscores, and the body is the same as the default one.
  EXPECT_EQ(r.headers, (Headers{{"Content-Type", "text/plain; version=0.0.4; charset=utf-8; escaping=allow-utf-8"}}));
  EXPECT_EQ(r.body, Get().body);
}

TEST_F(HandlerTest, DelimitedProtobufReadsBack) {
  ports_ = {{"22", 3}, {"443", 2}, {"80", 1}};
  // The field name is lower case, which checks that header lookup ignores case.
  const Response r = Get({{"accept", kDelimited}});
  EXPECT_EQ(r.headers, (Headers{{"Content-Type", std::string(kDelimited) + "; escaping=underscores"}}));

  google::protobuf::io::ArrayInputStream input(r.body.data(), static_cast<int>(r.body.size()));
  pb::MetricFamily family;
  bool clean_eof = false;
  // The first parse must yield the one family. The second must fail with clean_eof set, which
  // means the input ended at a message boundary and not in the middle of a message.
  ASSERT_TRUE(google::protobuf::util::ParseDelimitedFromZeroCopyStream(&family, &input, &clean_eof));
  EXPECT_FALSE(google::protobuf::util::ParseDelimitedFromZeroCopyStream(&family, &input, &clean_eof));
  EXPECT_TRUE(clean_eof) << "one family, nothing after it";

  pb::MetricFamily want;
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
      R"pb(name: "netstat_tcp_longterm_connections_total"
           help: "TCP connections that are established for a minimal duration"
           type: GAUGE
           metric { label { name: "port" value: "22" } label { name: "tcp_version" value: "4" } gauge { value: 3 } }
           metric { label { name: "port" value: "443" } label { name: "tcp_version" value: "4" } gauge { value: 2 } }
           metric { label { name: "port" value: "80" } label { name: "tcp_version" value: "4" } gauge { value: 1 } })pb",
      &want));
  std::string diff;
  google::protobuf::util::MessageDifferencer differencer;
  // Any mismatch is reported field by field in diff, so the failure shows what differs and not
  // only that something does.
  differencer.ReportDifferencesToString(&diff);
  EXPECT_TRUE(differencer.Compare(want, family)) << diff;
}

TEST_F(HandlerTest, ProtobufTextFormsHoldTheSameMessages) {
  ports_ = {{"22", 3}, {"443", 2}};
  // A second family, so that the separation of families shows.
  ASSERT_TRUE(registry_
                  ->Register(std::make_shared<FuncCollector>([](const MetricSink& sink) {
                    // A family with no labels, and a help text with quotes and a non-ASCII letter,
                    // so that escaping in the text forms is exercised.
                    sink(MustNewConstMetric(NewDesc("up", "Up \"quoted\" ü", {}, MetricType::kUntyped), {}, 1));
                  }))
                  .has_value());
  const Response delimited = Get({{"Accept", kDelimited}});
  std::vector<std::string> want;
  google::protobuf::io::ArrayInputStream input(delimited.body.data(), static_cast<int>(delimited.body.size()));
  // Each family in the delimited body is serialised back to bytes, which gives the reference that
  // the parsed text forms must reproduce.
  for (pb::MetricFamily f; google::protobuf::util::ParseDelimitedFromZeroCopyStream(&f, &input, nullptr);
       f.Clear()) {
    want.push_back(f.SerializeAsString());
  }
  ASSERT_EQ(want.size(), 2u);

  static const struct {
    const char* encoding;
    const char* separator;  // between and after the families
  } cases[] = {{"text", "\n\n"}, {"compact-text", "\n"}};
  for (const auto& c : cases) {
    const std::string accept =
        std::string("application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=") +
        c.encoding;
    const Response r = Get({{"Accept", accept}});
    EXPECT_EQ(r.headers, (Headers{{"Content-Type", accept + "; escaping=underscores"}}));
    std::vector<std::string> got;
    std::string_view body = r.body;
    // Splits the body at each separator, and each piece must parse as one family. The separator
    // also follows the last family, so nothing may be left over.
    for (std::size_t end; (end = body.find(c.separator)) != std::string_view::npos;) {
      pb::MetricFamily f;
      EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(std::string(body.substr(0, end)), &f)) << c.encoding;
      got.push_back(f.SerializeAsString());
      body.remove_prefix(end + std::strlen(c.separator));
    }
    EXPECT_EQ(body, "") << c.encoding;
    EXPECT_EQ(got, want) << c.encoding;
    if (std::string_view(c.encoding) == "compact-text") {
      // Two families means exactly two newlines.
      EXPECT_EQ(std::count(r.body.begin(), r.body.end(), '\n'), 2) << "one line per family";
    }
  }
}

// A few samples, and enough for the text to be encoded and compressed in many slices.
TEST_F(HandlerTest, GzipWhenAccepted) {
  std::map<std::string, double> many;
  // 5000 ports with values 0 to 6 make the text body run to several slices of 1024 samples in the
  // sliced gzip path.
  for (int port = 1; port <= 5000; ++port) many[std::to_string(port)] = port % 7;
  for (const auto& ports : {std::map<std::string, double>{{"22", 3}, {"443", 2}}, many}) {
    ports_ = ports;
    const Response plain = Get();
    static const struct {
      const char* accept_encoding;
      bool gzip;
    } cases[] = {{"gzip", true}, {"gzip, deflate, br", true}, {"br", false}, {"*", false}, {"gzip;q=0", false}};
    for (const auto& c : cases) {
      const Response r = Get({{"Accept-Encoding", c.accept_encoding}});
      if (c.gzip) {
        EXPECT_EQ(r.headers, (Headers{{"Content-Type", kTextType}, {"Content-Encoding", "gzip"}})) << c.accept_encoding;
        EXPECT_EQ(Gunzip(r.body), plain.body) << c.accept_encoding;
      } else {
        EXPECT_EQ(r.headers, plain.headers) << c.accept_encoding;
        EXPECT_EQ(r.body, plain.body) << c.accept_encoding;
      }
    }
    const Response delimited = Get({{"Accept", kDelimited}});
    // Delimited protobuf is encoded whole and then compressed, unlike the sliced text path, and it
    // must still round-trip.
    EXPECT_EQ(Gunzip(Get({{"Accept", kDelimited}, {"Accept-Encoding", "gzip"}}).body), delimited.body);
  }
  // Repeated fields are read as one list, names without regard to case.
  const Response r = Get({{"accept-encoding", "br"}, {"ACCEPT-ENCODING", "gzip"}});
  // Content-Encoding is appended after Content-Type, so it is the last header.
  EXPECT_EQ(r.headers.back(), (std::pair<std::string, std::string>{"Content-Encoding", "gzip"}));
}

TEST_F(HandlerTest, NoSamplesGiveAnEmptyBody) {
  // With no samples, every format gives an empty body.
  EXPECT_EQ(Get().body, "");
  EXPECT_EQ(Get({{"Accept", kDelimited}}).body, "");
  const Response r = Get({{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers, (Headers{{"Content-Type", kTextType}, {"Content-Encoding", "gzip"}}));
  // A 10-byte header and an 8-byte CRC-32 and length trailer make 18, the least a member can be.
  ASSERT_GE(r.body.size(), 18u) << "gzip header and trailer";
  EXPECT_EQ(r.body.substr(0, 2), "\x1f\x8b");
  EXPECT_EQ(Gunzip(r.body), "");
}

// zlib's one-shot gzip at its default level, the size to compare with.
std::size_t ZlibGzipSize(std::string_view data) {
  z_stream stream{};
  // Window bits 15 + 16 ask for a gzip wrapper, and 8 is zlib's default memory level.
  EXPECT_EQ(deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound gives room that a single Z_FINISH call always fits into, so one deflate call must
  // end the stream.
  std::string out(deflateBound(&stream, static_cast<uLong>(data.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  const std::size_t size = stream.total_out;
  deflateEnd(&stream);
  return size;
}

// Bodies one after the other (the pooled deflate states are reused), among them
// incompressible ones that outgrow the first output room and an exposition of about
// 200,000 connections' size: each is one gzip member that zlib reads back whole (Gunzip
// checks that nothing follows it), and an exposition compresses about as well as with
// zlib's default level.
TEST(GzipTest, RoundTrip) {
  std::string large, noise;
  // About 250,000 exposition-like lines, with ports cycling below 64000, so the body repeats
  // heavily, as a real exposition does.
  for (int i = 0; i < 250000; ++i) large += "netstat{port=\"" + std::to_string(i % 64000) + "\"} " + std::to_string(i % 7) + "\n";
  std::uint64_t x = 88172645463325252u;
  for (int i = 0; i < 300000; ++i) {
    // Shift-and-xor steps. The low byte of each state becomes one byte of noise with no pattern
    // that deflate can shrink.
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    noise += static_cast<char>(x);
  }
  const std::string small = large.substr(0, 200000);
  const struct {
    std::string data;
    bool text;
  } cases[] = {{"", false},    {"x", false},   {large, true},      {std::string("\0\xff", 2), false},
               {noise, false}, {"", false},    {small, true},      {std::string(400000, 'a'), true},
               {large, true},  {noise.substr(0, 5000), false}};
  for (const auto& c : cases) {
    const auto packed = Gzip(c.data);
    ASSERT_TRUE(packed.has_value()) << c.data.size() << " bytes";
    ASSERT_GE(packed->size(), 18u);
    EXPECT_EQ(packed->substr(0, 3), "\x1f\x8b\x08") << "gzip magic and deflate";
    EXPECT_EQ(Gunzip(*packed), c.data) << c.data.size() << " bytes";
    if (c.text) {
      const std::size_t zlib = ZlibGzipSize(c.data);
      // Text must stay within a tenth plus 64 bytes of zlib's size. For example, a zlib size of
      // 100,000 allows up to 110,064.
      EXPECT_LE(packed->size(), zlib + zlib / 10 + 64) << c.data.size() << " bytes";
    } else {
      // Incompressible data may grow by at most a fiftieth plus 64 bytes. For example, 300,000
      // bytes of noise allows up to 306,064.
      EXPECT_LE(packed->size(), c.data.size() + c.data.size() / 50 + 64) << c.data.size() << " bytes";
    }
  }
}

// A body given in pieces of any size, empty ones among them, is one member holding their
// concatenation; nothing may be added once the member is finished.
TEST(GzipTest, WriterTakesPieces) {
  std::string body;
  for (int i = 0; i < 60000; ++i) body += "netstat{port=\"" + std::to_string(i) + "\"} 1\n";
  // The pieces run from one byte to the whole body. substr clamps the last piece when it is
  // shorter than the piece size.
  for (const std::size_t piece : {std::size_t{1}, std::size_t{700}, std::size_t{65536}, body.size()}) {
    // A third of the body leaves too little first output room, so the output has to grow.
    GzipWriter writer(body.size() / 3);
    for (std::size_t at = 0; at < body.size(); at += piece) {
      ASSERT_TRUE(writer.Append(std::string_view(body).substr(at, piece)).has_value());
      // An empty append must succeed and change nothing.
      ASSERT_TRUE(writer.Append("").has_value());
    }
    const auto packed = writer.Finish();
    ASSERT_TRUE(packed.has_value()) << piece;
    EXPECT_EQ(Gunzip(*packed), body) << piece;
    // Finish marks the writer failed, so any later Append fails.
    EXPECT_FALSE(writer.Append("x").has_value()) << piece;
  }
}

TEST_F(HandlerTest, GatherErrorAnswers500) {
  const struct {
    const char* what;
    std::vector<std::string> values;  // port label values of two samples
    std::string error;
  } cases[] = {
      {"duplicate label values",
       {"22", "22"},
       "collected metric netstat_tcp_longterm_connections_total{port=\"22\",tcp_version=\"4\"} was collected "
       "before with the same name and label values"},
      {"label value not UTF-8",
       {"22", "\xe2\x82"},
       "label port of collected metric netstat_tcp_longterm_connections_total{port=\"\\xe2\\x82\","
       "tcp_version=\"4\"} has a value that is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    // A fresh registry for each case, holding only the failing collector.
    auto registry = std::make_shared<Registry>();
    ASSERT_TRUE(registry
                    ->Register(std::make_shared<FuncCollector>([&](const MetricSink& sink) {
                      for (const auto& v : c.values) sink(MustNewConstMetric(desc_, {v, "4"}, 1));
                    }))
                    .has_value());
    // Delimited protobuf and gzip are asked for, to show that an error answer ignores format and
    // encoding negotiation.
    const Response r =
        Handler(registry).Handle("GET", {{"Accept", kDelimited}, {"Accept-Encoding", "gzip"}});
    EXPECT_EQ(r.status, 500) << c.what;
    EXPECT_EQ(r.headers,
              (Headers{{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}}))
        << c.what;
    EXPECT_EQ(r.body, "An error has occurred while serving metrics:\n\n" + c.error + "\n") << c.what;
  }
}

}  // namespace
}  // namespace conntally::prom
