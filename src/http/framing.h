// Framing rules of an HTTP/1.x request that the message parser leaves to its user: which
// Transfer-Encoding a server may read a body by, when a connection must close after the
// reply, and the Host field.
//
// RequestFraming watches the header fields of one request as they are parsed (Field),
// then gives its verdict once the head is complete (Check), told whether the message
// parser is about to read the body as chunked:
//   - Transfer-Encoding whose final coding is not "chunked" (or that names no coding at
//     all), or one the message parser does not read as chunked (a coding it cannot parse,
//     "gzip;q=1, chunked" say): the body's end is not known the same way by both, so the
//     request is refused (kBadFraming), never read as a request without a body;
//   - Transfer-Encoding beside Content-Length, or on an HTTP/1.0 request: the request is
//     read by its chunked framing and the connection closes after the reply (close_after);
//   - HTTP/1.1 without Host, any request with more than one Host, or a Host that is not
//     host[:port]: refused (kBadHost).
// A plain value; one per request, used by one thread.
#pragma once

#include <string_view>

namespace conntally::http {

class RequestFraming {
 public:
  enum class Verdict { kOk, kBadFraming, kBadHost };

  // Every header field, in arrival order; names compare without regard to case.
  void Field(std::string_view name, std::string_view value);

  // Once the head is complete; `version` 10 or 11; `body_chunked`: whether the message
  // parser reads the body by chunks.
  Verdict Check(int version, bool body_chunked) const;

  // Whether the connection must close after this request's reply (meaningful once Check
  // gave kOk).
  bool close_after(int version) const { return transfer_encoding_ && (content_length_ || version == 10); }

 private:
  bool transfer_encoding_ = false;  // a Transfer-Encoding field came
  bool final_chunked_ = false;      // the last coding named so far is "chunked"
  bool chunked_not_last_ = false;   // "chunked" came before another coding
  bool content_length_ = false;
  int hosts_ = 0;
  bool host_valid_ = true;
};

// Whether `value` is a valid Host field value: uri-host [":" port], where uri-host is a
// bracketed IPv6 address (or IPvFuture) or a registered name (letters, digits, "-._~",
// "!$&'()*+,;=" and %XX escapes, IPv4 addresses among them) and port is digits. The empty
// value is valid (a target with no authority).
bool ValidHost(std::string_view value);

}  // namespace conntally::http
