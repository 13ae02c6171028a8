/*
 * Tests three things. First, which Host values ValidHost accepts. Second, RequestFraming's
 * verdicts when given the body reader's chunked reading as a flag. Third, whole requests through
 * RequestParser, where an accepted request must use up all of its input, and a refused one must
 * map to status 400.
 */
#include "http/framing.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "http/message.h"
#include "http/request_parser.h"

namespace conntally::http {
namespace {

TEST(ValidHost, AcceptedAndRefused) {
  // Accepted: empty, names, IPv4 taken as a registered name, ports including an empty one, IPv6
  // with or without embedded IPv4, IPvFuture, every sub-delim and %XX escapes.
  for (const char* host : {"", "localhost", "Example.COM", "127.0.0.1", "127.0.0.1:9669", "a:", "[::1]", "[::1]:80",
                           "[2001:db8::7]:9669", "[::ffff:127.0.0.1]", "[v1.fe:x]", "a-b.c_d~e", "!$&'()*+,;=",
                           "%41%2e"}) {
    EXPECT_TRUE(ValidHost(host)) << host;
  }
  // Refused: spaces and URI delimiters, unclosed brackets, bare IPv6, bytes after ']', bad or
  // second ports, broken escapes, zone ids, IPvFuture with an empty or non-hex version, bracketed
  // IPv4, a quote and non-ASCII bytes.
  for (const char* host : {"a b", "a/b", "user@a", "a?b", "a#b", "[::1", "::1", "[::1]x", "[::1]:8a", "a:b",
                           "a:1:2", "a:-1", "%zz", "%4", "%", "[fe80::1%25eth0]", "[v.x]", "[vz.x]", "[127.0.0.1]",
                           "a\"b", "\xc3\xa9"}) {
    EXPECT_FALSE(ValidHost(host)) << host;
  }
  // A NUL byte inside the brackets must not end the address early.
  constexpr char kNulInside[] = "[::\0\x15oSt:[::1]";
  // The explicit length keeps the embedded NUL and every byte after it; subtracting 1 drops only
  // the literal's own terminator.
  EXPECT_FALSE(ValidHost(std::string_view(kNulInside, sizeof kNulInside - 1)));
}

// One header field of a case, fed to RequestFraming::Field in the order listed.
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
    // A fresh RequestFraming per case, since its flags only accumulate.
    RequestFraming framing;
    std::string trace;
    for (const auto& f : c.fields) {
      framing.Field(f.name, f.value);
      trace += std::string(f.name) + ": " + f.value + "; ";
    }
    // version % 10 gives the minor digit, so 10 and 11 print as HTTP/1.0 and HTTP/1.1.
    SCOPED_TRACE(trace + "HTTP/1." + std::to_string(c.version % 10));
    // Here the message parser reads a body by chunks whenever Transfer-Encoding came.
    const bool chunked = std::any_of(c.fields.begin(), c.fields.end(),
                                     [](const Field& f) { return EqualsIgnoreCase(f.name, "Transfer-Encoding"); });
    EXPECT_EQ(framing.Check(c.version, chunked), c.verdict);
    // close_after is compared only for accepted cases.
    if (c.verdict == V::kOk) {
      EXPECT_EQ(framing.close_after(c.version), c.close_after);
    }
  }
}

// Where the framing rules and the message parser read Transfer-Encoding differently, the
// request is refused rather than read by the parser's reading alone.
TEST(RequestFraming, DisagreementWithTheBodyReaderIsRefused) {
  using V = RequestFraming::Verdict;
  // Each Transfer-Encoding here is one the framing rules would accept on its own, or none at all,
  // paired with the opposite reading by the body reader. The first three cases fail because
  // body_chunked is false; the last fails because it is true with no Transfer-Encoding.
  static const struct {
    const char* transfer_encoding;  // null: none
    bool body_chunked;
  } cases[] = {
      {"gzip;q=1, chunked", false},
      {"x/y, chunked", false},
      {"chunked", false},
      {nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.transfer_encoding ? c.transfer_encoding : "(none)");
    RequestFraming framing;
    framing.Field("Host", "x");
    if (c.transfer_encoding) framing.Field("Transfer-Encoding", c.transfer_encoding);
    EXPECT_EQ(framing.Check(11, c.body_chunked), V::kBadFraming);
  }
}

// Whole requests through the parser: what it accepts, and how much of the input the one
// request takes (all of it: nothing is left over to be read as a second request).
TEST(RequestParser, FramingAndTrailers) {
  namespace bhttp = boost::beast::http;
  // A case is accepted when the parser reports no error, finishes and takes every byte. Every
  // trailer field is refused, even one of an unknown name. So is the case whose single chunk holds
  // text shaped like a second request.
  static const struct {
    const char* name;
    std::string raw;
    bool accepted;
  } cases[] = {
      {"chunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", true},
      {"gzip then chunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", true},
      {"coding with a parameter",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip;q=1, chunked\r\n\r\n"
       "1d\r\nGET /x HTTP/1.1\r\nHost: x\r\n\r\n\r\n0\r\n\r\n",
       false},
      {"coding that is no token",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: x/y, chunked\r\n\r\n0\r\n\r\n", false},
      {"chunk extension", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3;a=b\r\nabc\r\n0\r\n\r\n", true},
      {"trailer Authorization",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nAuthorization: Basic dTpw\r\n\r\n", false},
      {"trailer Host", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nHost: y\r\n\r\n", false},
      {"trailer Content-Length",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nContent-Length: 5\r\n\r\n", false},
      {"trailer Transfer-Encoding",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nTransfer-Encoding: chunked\r\n\r\n", false},
      {"trailer of another name", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-Sum: 1\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RequestParser parser(100);
    parser.eager(true);
    boost::system::error_code ec;
    std::size_t used = 0;
    // put returns the bytes it took. The loop stops at an error, at the message's end, or when
    // input runs out, so leftover input shows as used < raw.size().
    while (!ec && !parser.is_done() && used < c.raw.size()) {
      used += parser.put(boost::asio::buffer(c.raw.data() + used, c.raw.size() - used), ec);
    }
    if (c.accepted) {
      EXPECT_FALSE(ec) << ec.message();
      EXPECT_TRUE(parser.is_done());
      EXPECT_EQ(used, c.raw.size());
      // No Authorization field shows up among the parsed fields of an accepted request.
      EXPECT_EQ(parser.request().headers.Get("Authorization"), "");
    } else {
      EXPECT_TRUE(ec);
      // Whatever error the parser gives, the refusal must become a 400 reply.
      EXPECT_EQ(ReadErrorStatus(ec, boost::beast::flat_buffer()), 400) << ec.message();
    }
  }
}

}  // namespace
}  // namespace conntally::http
