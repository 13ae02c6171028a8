// The request parser: Beast's HTTP/1 parser feeding one Request, and what a failed read
// means for the reply.
//
// Header fields become plain strings (no per-field size cap below the header limit, at most
// `max_fields` of them: more fail with header_limit), and the body is counted and dropped.
// Once the head is complete RequestFraming judges it: a Transfer-Encoding that cannot frame
// a body, or that this parser would not read as chunked, fails with bad_transfer_encoding,
// a missing, repeated or malformed Host with bad_field. Trailer fields after a chunked body
// are never request fields: a request that has any fails with bad_field. One parser reads
// one request; it is not thread-safe.
#pragma once

#include <cstdint>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>

#include "http/framing.h"
#include "http/message.h"

namespace conntally::http {

class RequestParser : public boost::beast::http::basic_parser<true> {
 public:
  explicit RequestParser(std::size_t max_fields) : max_fields_(max_fields) {}
  Request& request() { return request_; }
  int version() const { return version_; }  // 10 or 11: the parser refuses others
  // Whether the connection must close after the reply, whatever the client asked.
  bool close_after() const { return framing_.close_after(version_); }

 private:
  using error_code = boost::system::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb, string_view method, string_view target, int version,
                       error_code& ec) override;
  void on_response_impl(int, string_view, int, error_code& ec) override;
  void on_field_impl(boost::beast::http::field, string_view name, string_view value, error_code& ec) override;
  void on_header_impl(error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code& ec) override { ec = {}; }
  std::size_t on_body_impl(string_view body, error_code& ec) override {
    ec = {};
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code& ec) override { ec = {}; }
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override {
    ec = {};
    return body.size();
  }
  void on_finish_impl(error_code& ec) override { ec = {}; }

  Request request_;
  int version_ = 11;
  bool head_done_ = false;  // what comes through on_field_impl now is a trailer
  std::size_t fields_ = 0;
  std::size_t max_fields_;
  RequestFraming framing_;
};

// What a parsed request holds in memory, near enough: the target and its two parts, and
// each field with the strings' overhead.
std::size_t RequestBytes(const Request& request);

// Whether `buffer` begins with a HEAD request line: the reply to a request refused before
// its request line was parsed must not carry a body either.
bool BeginsHead(const boost::beast::flat_buffer& buffer);

// The status of the error reply to a request whose read failed with `ec`, `buffer` holding
// what was read: 431 (header too large), 413 (body too large), 505 (a well-formed version
// other than 1.0 and 1.1), 400 (malformed); 0 when the peer went away or the socket
// failed, and the connection just closes.
int ReadErrorStatus(const boost::system::error_code& ec, const boost::beast::flat_buffer& buffer);

}  // namespace conntally::http
