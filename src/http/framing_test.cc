#include "http/framing.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace conntally::http {
namespace {

TEST(ValidHost, AcceptedAndRefused) {
  for (const char* host : {"", "localhost", "Example.COM", "127.0.0.1", "127.0.0.1:9669", "a:", "[::1]", "[::1]:80",
                           "[2001:db8::7]:9669", "[::ffff:127.0.0.1]", "[v1.fe:x]", "a-b.c_d~e", "!$&'()*+,;=",
                           "%41%2e"}) {
    EXPECT_TRUE(ValidHost(host)) << host;
  }
  for (const char* host : {"a b", "a/b", "user@a", "a?b", "a#b", "[::1", "::1", "[::1]x", "[::1]:8a", "a:b",
                           "a:1:2", "a:-1", "%zz", "%4", "%", "[fe80::1%25eth0]", "[v.x]", "[vz.x]", "[127.0.0.1]",
                           "a\"b", "\xc3\xa9"}) {
    EXPECT_FALSE(ValidHost(host)) << host;
  }
  // A NUL byte inside the brackets must not end the address early.
  constexpr char kNulInside[] = "[::\0\x15oSt:[::1]";
  EXPECT_FALSE(ValidHost(std::string_view(kNulInside, sizeof kNulInside - 1)));
}

struct Field {
  const char* name;
  const char* value;
};

TEST(RequestFraming, Verdicts) {
  using V = RequestFraming::Verdict;
  static const struct {
    std::vector<Field> fields;
    int version;
    V verdict;
    bool close_after;
  } cases[] = {
      {{{"Host", "x"}}, 11, V::kOk, false},
      {{}, 10, V::kOk, false},
      {{{"host", "x"}, {"Content-Length", "3"}}, 11, V::kOk, false},
      // Transfer-Encoding: only a final "chunked" tells where the body ends.
      {{{"Host", "x"}, {"Transfer-Encoding", "chunked"}}, 11, V::kOk, false},
      {{{"Host", "x"}, {"transfer-encoding", "gzip, Chunked"}}, 11, V::kOk, false},
      {{{"Host", "x"}, {"Transfer-Encoding", "gzip"}, {"Transfer-Encoding", "chunked"}}, 11, V::kOk, false},
      {{{"Host", "x"}, {"Transfer-Encoding", "chunked;x=1 , ,"}}, 11, V::kOk, false},
      {{{"Host", "x"}, {"Transfer-Encoding", "xchunked"}}, 11, V::kBadFraming, false},
      {{{"Host", "x"}, {"Transfer-Encoding", "gzip"}}, 11, V::kBadFraming, false},
      {{{"Host", "x"}, {"Transfer-Encoding", "chunked, identity"}}, 11, V::kBadFraming, false},
      {{{"Host", "x"}, {"Transfer-Encoding", "chunked, chunked"}}, 11, V::kBadFraming, false},
      {{{"Host", "x"}, {"Transfer-Encoding", ""}}, 11, V::kBadFraming, false},
      {{{"Host", "x"}, {"Transfer-Encoding", " , "}}, 11, V::kBadFraming, false},
      {{{"Host", "x"}, {"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "gzip"}}, 11, V::kBadFraming, false},
      // Doubtful framings are read by their chunks, then the connection closes.
      {{{"Host", "x"}, {"Transfer-Encoding", "chunked"}, {"Content-Length", "5"}}, 11, V::kOk, true},
      {{{"Transfer-Encoding", "chunked"}}, 10, V::kOk, true},
      {{{"Transfer-Encoding", "gzip"}}, 10, V::kBadFraming, false},
      // Host.
      {{}, 11, V::kBadHost, false},
      {{{"Host", "x"}, {"Host", "x"}}, 11, V::kBadHost, false},
      {{{"Host", "a"}, {"HOST", "b"}}, 10, V::kBadHost, false},
      {{{"Host", "a b"}}, 11, V::kBadHost, false},
      {{{"Host", "a b"}}, 10, V::kBadHost, false},
      {{{"Host", ""}}, 11, V::kOk, false},
  };
  for (const auto& c : cases) {
    RequestFraming framing;
    std::string trace;
    for (const auto& f : c.fields) {
      framing.Field(f.name, f.value);
      trace += std::string(f.name) + ": " + f.value + "; ";
    }
    SCOPED_TRACE(trace + "HTTP/1." + std::to_string(c.version % 10));
    EXPECT_EQ(framing.Check(c.version), c.verdict);
    if (c.verdict == V::kOk) {
      EXPECT_EQ(framing.close_after(c.version), c.close_after);
    }
  }
}

}  // namespace
}  // namespace conntally::http
