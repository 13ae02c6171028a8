/*
 * Turns a handler's Response into the Beast message the server writes. FitFields first swaps a
 * response carrying an oversized field for a 414 or 500 reply. FrameReply then checks the status,
 * copies the acceptable fields with unsafe bytes blanked, and adds a Date. It also sets
 * Content-Length and whether the connection is kept alive. The only state is a per-thread cache of
 * the Date text.
 */
#include "http/reply.h"

#include <algorithm>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>

#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

namespace conntally::http {
namespace {

namespace bhttp = boost::beast::http;

// The Date value, formatted once per second per thread.
const std::string& CachedHttpDate() {
  // Per thread, so no thread ever reads a string another is rewriting. The value -1 forces
  // formatting on the first call.
  thread_local std::time_t cached_second = -1;
  thread_local std::string text;
  const std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    text = HttpDate(now);
    cached_second = now;
  }
  return text;
}

bool IsTokenChar(char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Header names must be tokens; values must not break the header block.
bool ValidFieldName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), IsTokenChar);
}

std::string SafeFieldValue(std::string_view value) {
  std::string out(value);
  // CR, LF and NUL become spaces rather than being removed, so a value can never start a new
  // header line.
  std::replace_if(out.begin(), out.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; }, ' ');
  return out;
}

}  // namespace

Response StatusText(int status) {
  Response r;
  r.status = status;
  const auto reason = bhttp::obsolete_reason(bhttp::int_to_status(static_cast<unsigned>(status)));
  r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  // The body is the number followed by Beast's reason phrase, with no trailing line feed, unlike
  // ErrorResponse.
  r.body = fmt::format("{} {}", status, std::string_view(reason.data(), reason.size()));
  return r;
}

Response InternalError() { return ErrorResponse(500, "500 Internal Server Error"); }

Response FitFields(Response response) {
  for (const auto& [name, value] : response.headers) {
    // Fields within the limit pass; the first one past it decides the replacement.
    if (name.size() <= kMaxReplyField && value.size() <= kMaxReplyField) continue;
    const bool redirect = response.status >= 300 && response.status < 400 && EqualsIgnoreCase(name, "Location");
    return redirect ? StatusText(414) : InternalError();
  }
  return response;
}

Reply FrameReply(Response response, int version, bool head, bool close) {
  int status = response.status;
  if (status < 100 || status > 999) {
    // The whole response is replaced, so the handler's fields and body are dropped as well.
    response = InternalError();
    status = 500;
  }
  Reply reply;
  reply.version(static_cast<unsigned>(version));
  reply.result(static_cast<unsigned>(status));
  bool has_date = false;
  for (const auto& [name, value] : response.headers) {
    // Framing and the connection's fate are the server's own business.
    if (!ValidFieldName(name) || name.size() > kMaxReplyField || value.size() > kMaxReplyField ||
        EqualsIgnoreCase(name, "Content-Length") ||
        EqualsIgnoreCase(name, "Transfer-Encoding") || EqualsIgnoreCase(name, "Connection")) {
      continue;
    }
    if (EqualsIgnoreCase(name, "Date")) has_date = true;
    // insert, not set, so repeated fields such as Set-Cookie all survive.
    reply.insert(name, SafeFieldValue(value));
  }
  if (!has_date) reply.set(bhttp::field::date, CachedHttpDate());
  // Statuses 1xx, 204 and 304 get neither Content-Length nor body. A HEAD reply keeps the
  // Content-Length of the body it would have had but sends no body.
  const bool bodiless = status < 200 || status == 204 || status == 304;
  if (!bodiless) {
    reply.content_length(response.body.size());
    if (!head) reply.body() = std::move(response.body);
  }
  // Beast derives the Connection field from this and the version set above, so the version must
  // already be set.
  reply.keep_alive(!close);
  return reply;
}

}  // namespace conntally::http
