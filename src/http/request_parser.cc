#include "http/request_parser.h"

#include <string>
#include <string_view>

#include <boost/beast/http/error.hpp>

namespace conntally::http {
namespace {

namespace bhttp = boost::beast::http;

// Whether the request line at the start of `buffer` ends in a well-formed version ("HTTP/"
// digit "." digit, after the method and the target) before its CRLF: then a refused version
// is one the server does not speak (505); otherwise the line is malformed (400).
bool NamesAVersion(const boost::beast::flat_buffer& buffer) {
  const auto data = buffer.data();
  const std::string_view text(static_cast<const char*>(data.data()), data.size());
  const std::size_t end = text.find("\r\n");
  if (end == std::string_view::npos) return false;
  // method SP target SP version
  const std::string_view line = text.substr(0, end);
  const std::size_t first = line.find(' ');
  const std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
  if (second == std::string_view::npos) return false;
  const std::string_view version = line.substr(second + 1);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return version.size() == 8 && version.starts_with("HTTP/") && digit(version[5]) && version[6] == '.' &&
         digit(version[7]);
}

}  // namespace

void RequestParser::on_request_impl(bhttp::verb, string_view method, string_view target, int version,
                                    error_code& ec) {
  ec = {};
  request_.method.assign(method.data(), method.size());
  request_.target.assign(target.data(), target.size());
  version_ = version;
}

void RequestParser::on_response_impl(int, string_view, int, error_code& ec) { ec = bhttp::error::bad_version; }

void RequestParser::on_field_impl(bhttp::field, string_view name, string_view value, error_code& ec) {
  if (head_done_) {
    // A trailer field: after the body, nothing may add to or change what the head said
    // (its Authorization, Host or framing), so a request that has any is refused.
    ec = bhttp::error::bad_field;
    return;
  }
  if (++fields_ > max_fields_) {
    ec = bhttp::error::header_limit;
    return;
  }
  ec = {};
  const std::string_view n(name.data(), name.size()), v(value.data(), value.size());
  framing_.Field(n, v);
  request_.headers.Add(std::string(n), std::string(v));
}

void RequestParser::on_header_impl(error_code& ec) {
  head_done_ = true;
  // The verdict and the body reader go by the same reading of Transfer-Encoding: the
  // parser's own, asked here.
  switch (framing_.Check(version_, chunked())) {
    case RequestFraming::Verdict::kOk:
      ec = {};
      return;
    case RequestFraming::Verdict::kBadFraming:
      ec = bhttp::error::bad_transfer_encoding;
      return;
    case RequestFraming::Verdict::kBadHost:
      ec = bhttp::error::bad_field;
      return;
  }
}

std::size_t RequestBytes(const Request& request) {
  constexpr std::size_t kFieldOverhead = 80;  // two strings and their slot
  std::size_t bytes = sizeof(Request) + 3 * request.target.size();
  for (const auto& [name, value] : request.headers.fields()) bytes += name.size() + value.size() + kFieldOverhead;
  return bytes;
}

bool BeginsHead(const boost::beast::flat_buffer& buffer) {
  const auto data = buffer.data();
  return std::string_view(static_cast<const char*>(data.data()), data.size()).starts_with("HEAD ");
}

int ReadErrorStatus(const boost::system::error_code& ec, const boost::beast::flat_buffer& buffer) {
  if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) return 431;
  if (ec == bhttp::error::body_limit) return 413;
  if (ec == bhttp::error::bad_version) return NamesAVersion(buffer) ? 505 : 400;
  if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
      ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
    return 400;
  }
  return 0;
}

}  // namespace conntally::http
