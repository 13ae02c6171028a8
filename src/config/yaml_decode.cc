/*
 * Decodes the first YAML document of a configuration text into a Config, logging::Config or
 * TCPConfig. Decode parses the text and hands the root to Decoder::Record, which walks a mapping's
 * entries and, through the record's RecordTraits key table, sends each known key to String, Int,
 * Bool, Duration or a nested Record. A refused value is recorded by TypeError and its field is
 * left as it was, so decoding carries on; Outcome then joins every recorded message into one
 * failure.
 */
#include "config/yaml_decode.h"

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "util/duration_parse.h"
#include "yaml/yaml_document.h"
#include "yaml/yaml_resolve.h"

namespace conntally::config {
namespace {

using yaml::Kind;
using yaml::Node;
using yaml::Resolved;
using Type = Resolved::Type;

// The tag a type error names for a node that is not a scalar.
std::string_view CollectionTag(const Node& n) {
  // An explicit tag such as !local is reported as written; otherwise a mapping reports !!map and
  // anything else !!seq.
  if (!n.tag.empty()) return n.tag;
  return n.kind == Kind::kMapping ? "!!map" : "!!seq";
}

// Whether a float truncates into a signed 64-bit integer (NaN does not).
bool FitsInt64(double f) { return f >= -0x1p63 && f < 0x1p63; }

// A duration text for "max_age": the duration reader's forms without its day and week
// units, which the file does not take.
util::Result<std::chrono::nanoseconds> ParseMaxAge(std::string_view text) {
  // No number and no other unit holds a "d" or a "w".
  if (text.find_first_of("dw") != std::string_view::npos) return util::Fail("unit not allowed");
  // Any 'd' or 'w' rejects the text before ParseDuration sees it, so 7d and 1w fail here.
  return util::ParseDuration(text);
}

class Decoder;

template <typename T>
struct Field {
  std::string_view key;
  void (*decode)(Decoder&, const Node&, T&);
};

// What the decoder knows of each record: its fields, its zero value, its type name.
template <typename T>
struct RecordTraits;

// Each typed method either writes its output or records an error and leaves the output unchanged;
// errors_ collects these across the whole walk.
class Decoder {
 public:
  void String(const Node& n, std::string& out) {
    if (n.kind != Kind::kScalar) return TypeError(n, CollectionTag(n), "string");
    const Resolved r = yaml::Resolve(n);
    // Null gives the empty string; any other scalar keeps its source text rather than its resolved
    // value, so 0x10 stays "0x10".
    out = r.type == Type::kNull ? std::string() : n.value;
  }

  // A 64-bit integer is taken as is, while one the resolver marks big, such as
  // 9223372036854775808, is refused. Floats in range truncate toward zero: 80.9 gives 80, -1.9
  // gives -1.
  void Int(const Node& n, std::int64_t& out) {
    if (n.kind != Kind::kScalar) return TypeError(n, CollectionTag(n), "int");
    const Resolved r = yaml::Resolve(n);
    if (r.type == Type::kNull) {
      out = 0;
    } else if (r.type == Type::kInt && !r.big) {
      out = r.integer;
    } else if (r.type == Type::kFloat && FitsInt64(r.floating)) {
      out = static_cast<std::int64_t>(r.floating);
    } else {
      TypeError(n, r.tag, "int");
    }
  }

  void Bool(const Node& n, bool& out) {
    if (n.kind != Kind::kScalar) return TypeError(n, CollectionTag(n), "bool");
    const Resolved r = yaml::Resolve(n);
    if (r.type == Type::kNull) {
      out = false;
    } else if (r.type == Type::kBool) {
      out = r.boolean;
    } else {
      TypeError(n, r.tag, "bool");
    }
  }

  // Numbers count nanoseconds, with floats truncated (2.9 gives 2ns). Only a scalar that resolves
  // as a string is read as a duration text, so a quoted '604800' is never a count.
  void Duration(const Node& n, std::chrono::nanoseconds& out) {
    constexpr std::string_view kName = "duration";
    if (n.kind != Kind::kScalar) return TypeError(n, CollectionTag(n), kName);
    const Resolved r = yaml::Resolve(n);
    if (r.type == Type::kNull) {
      out = std::chrono::nanoseconds(0);
    } else if (r.type == Type::kInt && !r.big) {
      out = std::chrono::nanoseconds(r.integer);  // a plain number counts nanoseconds
    } else if (r.type == Type::kFloat && FitsInt64(r.floating)) {
      out = std::chrono::nanoseconds(static_cast<std::int64_t>(r.floating));
    } else if (r.type == Type::kStr) {
      if (auto d = ParseMaxAge(n.value)) {
        out = *d;
      } else {
        TypeError(n, r.tag, kName);
      }
    } else {
      TypeError(n, r.tag, kName);
    }
  }

  // A sequence is refused, a null scalar resets the whole record to Traits::Zero() and any other
  // scalar is refused. A mapping decodes over what out already holds, so absent keys keep their
  // values.
  template <typename T>
  void Record(const Node& n, T& out) {
    using Traits = RecordTraits<T>;
    if (n.kind == Kind::kSequence) return TypeError(n, CollectionTag(n), Traits::kName);
    if (n.kind == Kind::kScalar) {
      const Resolved r = yaml::Resolve(n);
      if (r.type == Type::kNull) {
        out = Traits::Zero();
      } else {
        TypeError(n, r.tag, Traits::kName);
      }
      return;
    }
    for (const yaml::Entry& e : n.entries) {
      // A collection used as a key is reported as not becoming a string, and its value is skipped.
      if (e.key->kind != Kind::kScalar) {
        TypeError(*e.key, CollectionTag(*e.key), "string");
        continue;
      }
      // Matching is exact and case-sensitive; a key missing from the table is skipped without
      // error.
      for (const Field<T>& f : Traits::Fields()) {
        if (f.key == e.key->value) {
          f.decode(*this, *e.value, out);
          break;
        }
      }
    }
  }

  // Returns success when nothing was refused; otherwise a header, then each message on its own
  // line indented by two spaces, in the order recorded.
  util::Status Outcome() const {
    if (errors_.empty()) return {};
    std::string text = "yaml: unmarshal errors:";
    for (const std::string& e : errors_) {
      text += "\n  ";
      text += e;
    }
    return util::Fail(std::move(text));
  }

 private:
  void TypeError(const Node& n, std::string_view tag, std::string_view into) {
    std::string value;
    if (n.kind == Kind::kScalar) {
      // A value longer than 10 bytes is cut to 7 plus "...": the 11-byte abcdefghijk shows as
      // `abcdefg...`, while a 10-byte value is shown whole. Collections show only their tag.
      value = n.value.size() > 10 ? fmt::format(" `{}...`", std::string_view(n.value).substr(0, 7))
                                  : fmt::format(" `{}`", n.value);
    }
    errors_.push_back(fmt::format("line {}: cannot unmarshal {}{} into {}", n.line, tag, value, into));
  }

  std::vector<std::string> errors_;
};

template <>
struct RecordTraits<logging::Config> {
  static constexpr std::string_view kName = "logging.Config";
  static logging::Config Zero() { return {.Level = "", .LogPath = "", .MaxSize = "", .MaxAge = {}}; }
  static std::span<const Field<logging::Config>> Fields() {
    // Captureless lambdas convert to Field's function pointers, so the table can be constexpr and
    // the returned span points at static storage.
    static constexpr Field<logging::Config> kFields[] = {
        {"level", [](Decoder& d, const Node& n, logging::Config& c) { d.String(n, c.Level); }},
        {"log_path", [](Decoder& d, const Node& n, logging::Config& c) { d.String(n, c.LogPath); }},
        {"max_size", [](Decoder& d, const Node& n, logging::Config& c) { d.String(n, c.MaxSize); }},
        {"max_age", [](Decoder& d, const Node& n, logging::Config& c) { d.Duration(n, c.MaxAge); }},
    };
    return kFields;
  }
};

template <>
struct RecordTraits<TCPConfig> {
  static constexpr std::string_view kName = "config.TCPConfig";
  static TCPConfig Zero() { return {.TCPv6 = false, .Simple = false, .Port = 0, .Duration = 0}; }
  static std::span<const Field<TCPConfig>> Fields() {
    // "duration" is an integer field read by Int, not Duration, so 2.5e1 gives 25.
    static constexpr Field<TCPConfig> kFields[] = {
        {"tcpv6", [](Decoder& d, const Node& n, TCPConfig& c) { d.Bool(n, c.TCPv6); }},
        {"simple", [](Decoder& d, const Node& n, TCPConfig& c) { d.Bool(n, c.Simple); }},
        {"port", [](Decoder& d, const Node& n, TCPConfig& c) { d.Int(n, c.Port); }},
        {"duration", [](Decoder& d, const Node& n, TCPConfig& c) { d.Int(n, c.Duration); }},
    };
    return kFields;
  }
};

template <>
struct RecordTraits<Config> {
  static constexpr std::string_view kName = "config.Config";
  // Built from the sections' zeros, so a null document zeroes every field.
  static Config Zero() {
    return {.Logging = RecordTraits<logging::Config>::Zero(),
            .Address = "",
            .Port = 0,
            .MetricsPath = "",
            .TCP = RecordTraits<TCPConfig>::Zero()};
  }
  static std::span<const Field<Config>> Fields() {
    static constexpr Field<Config> kFields[] = {
        {"log", [](Decoder& d, const Node& n, Config& c) { d.Record(n, c.Logging); }},
        {"address", [](Decoder& d, const Node& n, Config& c) { d.String(n, c.Address); }},
        {"port", [](Decoder& d, const Node& n, Config& c) { d.Int(n, c.Port); }},
        {"metricsPath", [](Decoder& d, const Node& n, Config& c) { d.String(n, c.MetricsPath); }},
        {"tcp", [](Decoder& d, const Node& n, Config& c) { d.Record(n, c.TCP); }},
    };
    return kFields;
  }
};

// A parse failure returns the parser's error before target is touched; otherwise the collected
// type errors decide the result.
template <typename T>
util::Status Decode(std::string_view input, T& target) {
  auto root = yaml::ParseFirstDocument(input);
  if (!root) return std::unexpected(root.error());
  Decoder decoder;
  decoder.Record(**root, target);
  return decoder.Outcome();
}

}  // namespace

util::Status DecodeYaml(std::string_view input, Config& target) { return Decode(input, target); }
util::Status DecodeYaml(std::string_view input, logging::Config& target) { return Decode(input, target); }
util::Status DecodeYaml(std::string_view input, TCPConfig& target) { return Decode(input, target); }

}  // namespace conntally::config
