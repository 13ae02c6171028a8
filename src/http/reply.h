// Reply framing: a handler's Response turned into the HTTP/1 message the server writes.
//
// The server adds Date (unless the response has one), frames every body with
// Content-Length, sends no body for HEAD and for statuses that have none, and decides
// Connection itself: the response's own framing and Connection fields are dropped, field
// names that are not tokens are dropped, fields too long to send (kMaxReplyField) are
// dropped, and values lose characters that would break the header block.
#pragma once

#include <cstddef>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "http/message.h"

namespace conntally::http {

// The longest header field name or value a reply can carry.
inline constexpr std::size_t kMaxReplyField = 65533;

using Reply = boost::beast::http::response<boost::beast::http::string_body>;

// The reply to a request of HTTP `version` (10 or 11); `head`: the request was HEAD;
// `close`: the connection closes after it. A status outside 100..999 becomes 500.
Reply FrameReply(Response response, int version, bool head, bool close);

// The response, or what stands in for it when one of its fields is too long to send: a
// redirect whose Location does not fit says the URI was too long (414); anything else is
// the server's fault (500).
Response FitFields(Response response);

// The error reply whose body repeats the status line: "431 Request Header Fields Too Large".
Response StatusText(int status);

// "500 Internal Server Error", for a handler or hook that failed.
Response InternalError();

}  // namespace conntally::http
