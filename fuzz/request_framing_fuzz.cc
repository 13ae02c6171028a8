// Fuzz target: the framing rules over the header fields of one request.
//
// The input's first line is the version ("1.0", anything else is 1.1); every further line
// is a header field "name:value" (a line without a colon is a field with an empty value).
// The verdict must agree with the rules read straight off the fields: a request is refused
// for its framing exactly when it has Transfer-Encoding and the codings named, in order
// over every such field, do not end in one "chunked" named nowhere before; refused for its
// Host when Host comes twice, is missing on 1.1, or has a byte no host[:port] can hold.
// Any Host that passes holds no space, control byte, "/", "?", "#", "@" or "\"; the
// connection closes after the reply exactly when Transfer-Encoding comes with
// Content-Length or on 1.0.
//
// The same fields then go through the message parser as a whole request with a chunked
// body (when Transfer-Encoding came) and, after an empty line of the input, its lines as
// trailer fields. A request the parser accepts is one the rules accept for its framing,
// has no trailer, reads its body by chunks exactly when Transfer-Encoding came, and takes
// every byte of the input: nothing is left to be read as a second request.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/buffer.hpp>

#include "check.h"
#include "http/framing.h"
#include "http/message.h"
#include "http/request_parser.h"

namespace {

using conntally::http::EqualsIgnoreCase;
using conntally::http::RequestFraming;
using conntally::http::RequestParser;
using conntally::http::ValidHost;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool HostBytesPlausible(std::string_view host) {
  for (char c : host) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b >= 0x7f || std::string_view("/?#@\\\"<>^`{|}").find(c) != std::string_view::npos) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t first_end = input.find('\n');
  const int version = input.substr(0, first_end) == "1.0" ? 10 : 11;
  input = first_end == std::string_view::npos ? std::string_view() : input.substr(first_end + 1);

  RequestFraming framing;
  std::vector<std::string_view> codings;
  int hosts = 0;
  bool host_plausible = true;
  bool transfer_encoding = false;
  bool content_length = false;
  std::string head = version == 10 ? "POST / HTTP/1.0\r\n" : "POST / HTTP/1.1\r\n";
  std::string trailer;
  // Lines the parser would read otherwise than as one field each (folded, or holding a
  // line end) leave the parser out of this input.
  bool parser_comparable = true;
  while (!input.empty()) {
    const std::size_t end = input.find('\n');
    const std::string_view line = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    if (line.find('\r') != std::string_view::npos || line.starts_with(' ') || line.starts_with('\t')) {
      parser_comparable = false;
    }
    if (line.empty()) {
      // The rest are trailer fields.
      while (!input.empty()) {
        const std::size_t e = input.find('\n');
        const std::string_view t = input.substr(0, e);
        input = e == std::string_view::npos ? std::string_view() : input.substr(e + 1);
        if (t.empty() || t.find('\r') != std::string_view::npos || t.starts_with(' ') || t.starts_with('\t')) {
          parser_comparable = false;
        }
        trailer.append(t).append("\r\n");
      }
      break;
    }
    head.append(line).append("\r\n");
    const std::size_t colon = line.find(':');
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
    framing.Field(name, value);
    if (EqualsIgnoreCase(name, "Content-Length")) content_length = true;
    if (EqualsIgnoreCase(name, "Host")) {
      ++hosts;
      if (ValidHost(value)) FUZZ_CHECK(HostBytesPlausible(value));
      host_plausible = host_plausible && ValidHost(value);
    } else if (EqualsIgnoreCase(name, "Transfer-Encoding")) {
      transfer_encoding = true;
      std::string_view rest = value;
      for (;;) {
        const std::size_t comma = rest.find(',');
        std::string_view element = Trim(rest.substr(0, comma));
        element = Trim(element.substr(0, element.find(';')));
        if (!element.empty()) codings.push_back(element);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    }
  }

  bool framing_ok = !transfer_encoding;
  if (transfer_encoding && !codings.empty() && EqualsIgnoreCase(codings.back(), "chunked")) {
    framing_ok = true;
    for (std::size_t i = 0; i + 1 < codings.size(); ++i) framing_ok = framing_ok && !EqualsIgnoreCase(codings[i], "chunked");
  }
  const bool host_ok = hosts <= 1 && host_plausible && (version == 10 || hosts == 1);

  // The rules alone, as if the message parser read every Transfer-Encoding as chunked;
  // where it does not, the parse below must refuse.
  const RequestFraming::Verdict verdict = framing.Check(version, transfer_encoding);
  if (!framing_ok) {
    FUZZ_CHECK(verdict == RequestFraming::Verdict::kBadFraming);
  } else if (!host_ok) {
    FUZZ_CHECK(verdict == RequestFraming::Verdict::kBadHost);
  } else {
    FUZZ_CHECK(verdict == RequestFraming::Verdict::kOk);
    FUZZ_CHECK(framing.close_after(version) == (transfer_encoding && (content_length || version == 10)));
  }

  if (!parser_comparable) return 0;
  const std::string raw = head + "\r\n" + (transfer_encoding ? "3\r\nabc\r\n0\r\n" + trailer + "\r\n" : std::string());
  RequestParser parser(1000);
  parser.eager(true);
  boost::system::error_code ec;
  std::size_t used = 0;
  for (int round = 0; round < 4 && !ec && !parser.is_done() && used < raw.size(); ++round) {
    used += parser.put(boost::asio::buffer(raw.data() + used, raw.size() - used), ec);
  }
  if (!ec && parser.is_done()) {
    FUZZ_CHECK(framing_ok);
    FUZZ_CHECK(trailer.empty() || !transfer_encoding);
    FUZZ_CHECK(parser.chunked() == transfer_encoding);
    FUZZ_CHECK(used == raw.size());
  }
  return 0;
}
