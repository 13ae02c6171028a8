// The handler contract: a Request in, a Response out, with no transport in sight.
//
// The server parses a request into a Request (method, target split into path and query,
// header fields, version, peer address) and hands it to a Handler; the Handler returns
// the whole Response (status, header fields in order, body). The server frames the body,
// adds Date and Connection, and sends no body for HEAD. The standard replies (plain-text
// error, 404, permanent redirect) are built here so every layer answers alike.
//
// Requests and Responses are plain values. A Handler may be called from several threads
// at once and must be safe for that; the objects it refers to must outlive the server.
#pragma once

#include <ctime>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"

namespace conntally::http {

using HeaderField = std::pair<std::string, std::string>;

// A request's header fields in arrival order, looked up by name without regard to case.
class Headers {
 public:
  Headers() = default;
  Headers(std::initializer_list<HeaderField> fields) : fields_(fields) {}

  void Add(std::string name, std::string value);

  // The values of every field of that name, joined by ", "; empty when there is none.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;

  const std::vector<HeaderField>& fields() const { return fields_; }

 private:
  std::vector<HeaderField> fields_;
};

struct Request {
  std::string method;          // as sent, e.g. "GET"; unknown methods are kept as they are
  std::string target;          // the request target as sent
  std::string path;            // the target's path, not percent-decoded
  std::string query;           // after the first "?", without it; empty when there is none
  Headers headers;
  int version = 11;            // 10 for HTTP/1.0, 11 for HTTP/1.1
  std::string remote_address;  // the peer as "ip:port" ("[ip]:port" for IPv6)
};

struct Response {
  int status = 200;
  std::vector<HeaderField> headers;  // in the order to send
  std::string body;

  // The value of the first field of that name (any case); empty when there is none.
  std::string_view Header(std::string_view name) const;
};

using Handler = std::function<Response(const Request&)>;

// A plain-text error reply: the status, "Content-Type: text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff" and the text followed by a line feed.
Response ErrorResponse(int status, std::string_view text);

// The standard 404 reply: ErrorResponse(404, "404 page not found").
Response NotFoundResponse();

// A 301 reply to `location` (used as it is: the caller escapes it). GET and HEAD also get
// a short HTML body linking to it, with "&<>\"'" escaped.
Response RedirectResponse(std::string_view method, std::string_view location);

// The text with & < > " ' replaced by their HTML character references.
std::string HtmlEscape(std::string_view text);

// Splits a request target into path and query. An origin-form target ("/p?q") gives its
// path and query; an absolute-form one ("http://host/p?q", scheme http or https in any
// case) gives the path after the authority, possibly empty. Anything else is an error.
struct Target {
  std::string path;
  std::string query;
};
util::Result<Target> ParseTarget(std::string_view target);

// The time as an HTTP date in GMT, e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
std::string HttpDate(std::time_t t);

bool EqualsIgnoreCase(std::string_view a, std::string_view b);

}  // namespace conntally::http
