// Request middleware: functions that see every request before the routes do, and may
// refuse it with a reply of their own.
//
// A middleware (HandlerFunc) receives a Request record holding the incoming HTTP request,
// a ReplyWriter and an empty `Error`. To let the request pass it writes nothing; to refuse
// it, it sets `Error` and writes the whole reply, normally through Fail. Admit runs a list
// of middleware in order over one request, as the HTTP server's before-route hook: the
// first refusal ends the request with that reply, and when all pass the router answers.
// ServeWithMiddleware does the same in front of one handler.
//
// A Request record lives for one request on the thread serving it; it refers to the HTTP
// request without owning it. Middleware lists are built during set-up and only read while
// serving, so a middleware may be called from several threads at once and must be safe
// for that.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.h"
#include "http/server.h"
#include "util/error.h"

namespace conntally::server {

struct Request;

// A request middleware.
using HandlerFunc = std::function<void(Request&)>;

// Collects the reply a middleware writes: header fields, then a status, then the body.
class ReplyWriter {
 public:
  // Sets a header field, replacing any field of that name (compared without case).
  void SetHeader(std::string_view name, std::string value);
  // Sends the status; once a status was sent (by this or by Write), it does nothing.
  void WriteHeader(int status);
  // Appends to the body, sending status 200 first if no status was sent.
  void Write(std::string_view data);

  // Whether a reply has begun: a status or body bytes were written.
  bool Written() const { return written_; }
  // The reply as written so far (status 200 and no fields before anything is written).
  const http::Response& Reply() const { return reply_; }
  http::Response TakeReply() { return std::move(reply_); }

 private:
  http::Response reply_;
  bool written_ = false;
};

struct Request {
  const http::Request* HttpRequest = nullptr;  // the incoming request
  ReplyWriter ResponseWriter;
  std::optional<util::Error> Error;  // set by a middleware that refuses the request
  std::vector<HandlerFunc> handlers;  // not used by the service

  // Replies with `code`, "Content-Type: text/html" and the text of `Error` (empty when
  // none is set) as the whole body. The caller sets `Error` first.
  void Fail(int code);
};

// Runs `middleware` in order over `request`. The first middleware that sets `Error` or
// writes a reply ends the request: the admission holds its reply (a refusal that wrote
// nothing gets Fail(500)). When every middleware passes, the admission holds no reply and
// the header fields the middleware set, for the reply that the route gives.
http::Admission Admit(const std::vector<HandlerFunc>& middleware, const http::Request& request);

// Admit, then `next` when every middleware passed, with the admission's header fields
// added where `next` did not set them.
http::Response ServeWithMiddleware(const std::vector<HandlerFunc>& middleware, const http::Request& request,
                                   const http::Handler& next);

}  // namespace conntally::server
