#include "http/session.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "http/listen_address.h"
#include "http/tls_transport.h"
#include "http/transport.h"

namespace conntally::http {
namespace {

namespace net = boost::asio;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

// After a reply that closes the connection the transport ends sending and waits for the
// peer to close its side, for at most this long, before the connection is closed.
constexpr std::chrono::milliseconds kLingerTime{500};

// Runs the route; a handler that throws gets 500 rather than ending the process.
Response Invoke(const Route& route, const Request& request, bool* close) {
  try {
    return Respond(route, request);
  } catch (...) {
    *close = true;
    return InternalError();
  }
}

// Asks the before-route hook; a hook that throws answers with 500 and the connection closes.
Admission Admit(const BeforeRoute& hook, const Request& request, bool* close) {
  if (!hook) return {};
  try {
    return hook(request);
  } catch (...) {
    *close = true;
    return Admission{.reply = InternalError(), .headers = {}, .later = {}};
  }
}

// Adds the admission's fields that the reply does not set itself.
void AddMissingFields(Response& response, std::vector<HeaderField> fields) {
  for (auto& field : fields) {
    if (std::none_of(response.headers.begin(), response.headers.end(),
                     [&](const HeaderField& f) { return EqualsIgnoreCase(f.first, field.first); })) {
      response.headers.push_back(std::move(field));
    }
  }
}

}  // namespace

template <class Transport>
Session<Transport>::Session(SessionContext context, Transport transport)
    : server_(context), transport_(std::move(transport)), buffer_(context.options.header_limit + 4096) {
  error_code ec;
  const auto peer = transport_.socket().remote_endpoint(ec);
  if (!ec) remote_ = EndpointText(peer);
}

template <class Transport>
Session<Transport>::~Session() {
  server_.connections.Remove(this);
}

template <class Transport>
net::any_io_executor Session<Transport>::executor() {
  return transport_.get_executor();
}

// The transport's handshake, under the same time limit as a request. Until it is done the
// connection counts as idle: Shutdown closes it at once.
template <class Transport>
void Session<Transport>::Start() {
  StartRequestTimer();
  state_ = State::kIdle;
  transport_.AsyncHandshake([self = this->shared_from_this()](const error_code& ec) {
    self->StopRequestTimer();
    self->state_ = State::kBusy;
    if (ec || self->timed_out_ || self->stopping_) return self->Close();
    self->WaitForRequest();
  });
}

template <class Transport>
void Session<Transport>::Stop() {
  stopping_ = true;
  if (state_ == State::kIdle) transport_.Cancel();
}

template <class Transport>
void Session<Transport>::Cut() {
  transport_.Close();
}

// Waits until the next request begins. With nothing buffered a plain connection holds no
// read buffer and no parser while it waits.
template <class Transport>
void Session<Transport>::WaitForRequest() {
  parser_.reset();
  reply_.reset();
  if (stopping_ || server_.closing) return Close();
  if (buffer_.size() > 0) return ReadHeader();  // a pipelined request is already here
  buffer_.clear();
  buffer_.shrink_to_fit();
  state_ = State::kIdle;
  transport_.AsyncAwaitRequest(buffer_, [self = this->shared_from_this()](const error_code& ec) {
    self->state_ = State::kBusy;
    if (ec || self->stopping_) return self->Close();
    self->ReadHeader();
  });
}

template <class Transport>
void Session<Transport>::ReadHeader() {
  state_ = State::kBusy;
  StartRequestTimer();
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(server_.options.header_limit, UINT32_MAX)));
  parser_->body_limit(server_.options.body_limit);
  bhttp::async_read_header(transport_.stream(), buffer_, *parser_,
                           [self = this->shared_from_this()](const error_code& ec, std::size_t) {
                             if (self->timed_out_) return self->SendError(408);
                             if (ec) return self->OnReadError(ec);
                             self->OnHeader();
                           });
}

// The request being read must be whole by request_timeout from now; past that the read is
// cancelled and its completion answers 408.
template <class Transport>
void Session<Transport>::StartRequestTimer() {
  reading_ = true;
  timed_out_ = false;
  ++request_number_;
  const std::chrono::milliseconds limit = server_.options.request_timeout;
  if (limit.count() <= 0) return;
  if (!timer_) timer_.emplace(transport_.get_executor());
  timer_->expires_after(limit);
  // A wait that expired just as its request was read may still run; it must not touch the
  // next request.
  timer_->async_wait([self = this->shared_from_this(), number = request_number_](const error_code& ec) {
    if (ec || !self->reading_ || number != self->request_number_) return;
    self->timed_out_ = true;
    self->transport_.Cancel();
  });
}

// The hook's decision on the request just read must come within request_timeout from now.
template <class Transport>
void Session<Transport>::StartDecisionTimer(bool head) {
  deciding_ = true;
  const std::chrono::milliseconds limit = server_.options.request_timeout;
  if (limit.count() <= 0) return;
  if (!timer_) timer_.emplace(transport_.get_executor());
  timer_->expires_after(limit);
  timer_->async_wait([self = this->shared_from_this(), number = request_number_, head](const error_code& ec) {
    if (ec || !self->deciding_ || number != self->request_number_) return;
    self->deciding_ = false;
    self->Send(StatusText(503), head, true);
  });
}

template <class Transport>
void Session<Transport>::StopRequestTimer() {
  reading_ = false;
  if (timer_) timer_->cancel();
}

template <class Transport>
void Session<Transport>::OnHeader() {
  version_ = parser_->version();  // the parser accepts only 1.0 and 1.1
  if (version_ == 11 && !parser_->is_done() &&
      EqualsIgnoreCase(parser_->request().headers.Get("Expect"), "100-continue")) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    net::async_write(transport_.stream(), net::buffer(kContinue.data(), kContinue.size()),
                     [self = this->shared_from_this()](const error_code& ec, std::size_t) {
                       if (ec) return self->Close();
                       self->ReadBody();
                     });
    return;
  }
  ReadBody();
}

template <class Transport>
void Session<Transport>::ReadBody() {
  if (parser_->is_done()) return Dispatch();
  bhttp::async_read(transport_.stream(), buffer_, *parser_,
                    [self = this->shared_from_this()](const error_code& ec, std::size_t) {
                      if (self->timed_out_) return self->SendError(408);
                      if (ec) return self->OnReadError(ec);
                      self->Dispatch();
                    });
}

template <class Transport>
void Session<Transport>::OnReadError(const error_code& ec) {
  const int status = ReadErrorStatus(ec, buffer_);
  if (status != 0) return SendError(status);
  Close();  // the peer went away, or the socket failed
}

template <class Transport>
void Session<Transport>::Dispatch() {
  StopRequestTimer();
  Request request = std::move(parser_->request());
  request.version = version_;
  request.remote_address = remote_;
  const bool head = request.method == "HEAD";
  bool close = !parser_->keep_alive();
  parser_.reset();

  // "OPTIONS *" asks about the server as a whole; nothing else may name "*". The hook sees
  // it with the path "*".
  const bool whole_server = request.target == "*";
  if (whole_server) {
    if (request.method != "OPTIONS") return SendError(400);
    request.path = "*";
  } else {
    auto target = ParseTarget(request.target);
    if (!target) return SendError(400);
    request.path = std::move(target->path);
    request.query = std::move(target->query);
  }

  Admission admission = Admit(server_.options.before_route, request, &close);
  if (admission.later && !admission.reply) {
    // While the decision is awaited the connection holds the parsed request and nothing of
    // the read buffer it came in (unless a pipelined request follows), and it waits at most
    // the request time limit: past that the reply is 503 and the connection closes.
    if (buffer_.size() == 0) {
      buffer_.clear();
      buffer_.shrink_to_fit();
    }
    StartDecisionTimer(head);
    auto later = std::move(admission.later);
    later([self = this->shared_from_this(), number = request_number_, request = std::move(request), head, close,
           whole_server](Admission decided) mutable {
      // Past the shutdown deadline nobody can be answered.
      if (self->server_.abandoned) return;
      auto executor = self->transport_.get_executor();
      net::post(executor, [self = std::move(self), number, request = std::move(request), decided = std::move(decided),
                           head, close, whole_server]() mutable {
        if (!self->deciding_ || number != self->request_number_) return;  // answered 503 already
        self->deciding_ = false;
        if (self->timer_) self->timer_->cancel();
        self->Admitted(std::move(request), std::move(decided), head, close, whole_server);
      });
    });
    return;
  }
  Admitted(std::move(request), std::move(admission), head, close, whole_server);
}

// Routes a request the hook let pass, or sends the hook's reply.
template <class Transport>
void Session<Transport>::Admitted(Request request, Admission admission, bool head, bool close, bool whole_server) {
  if (admission.reply) return Send(std::move(*admission.reply), head, close);
  if (whole_server) {
    Response response;
    AddMissingFields(response, std::move(admission.headers));
    return Send(std::move(response), head, close);
  }

  Route route = server_.router.Find(request.path, request.query);
  if (route.kind == Route::Kind::kHandler && route.slow) {
    net::post(server_.pool, [self = this->shared_from_this(), route = std::move(route), request = std::move(request),
                             head, close, fields = std::move(admission.headers)]() mutable {
      // Past the shutdown deadline nobody can be answered: a request still queued is dropped.
      if (self->server_.abandoned) return;
      bool close_after = close;
      Response response = Invoke(route, request, &close_after);
      AddMissingFields(response, std::move(fields));
      auto executor = self->transport_.get_executor();
      net::post(executor, [self = std::move(self), response = std::move(response), head, close_after]() mutable {
        self->Send(std::move(response), head, close_after);
      });
    });
    return;
  }
  Response response = Invoke(route, request, &close);
  AddMissingFields(response, std::move(admission.headers));
  Send(std::move(response), head, close);
}

// An error reply to a request that could not be read; the connection then closes.
template <class Transport>
void Session<Transport>::SendError(int status) {
  Send(StatusText(status), false, true);
}

template <class Transport>
void Session<Transport>::Send(Response response, bool head, bool close) {
  if (stopping_ || server_.closing || EqualsIgnoreCase(response.Header("Connection"), "close")) close = true;
  reply_.emplace(FrameReply(std::move(response), version_, head, close));
  bhttp::async_write(transport_.stream(), *reply_,
                     [self = this->shared_from_this(), close](const error_code& ec, std::size_t) {
                       self->reply_.reset();
                       if (ec) return self->Close();
                       if (close) return self->Linger();
                       self->WaitForRequest();
                     });
}

// Lets the transport end the connection politely, for at most kLingerTime; then closes.
template <class Transport>
void Session<Transport>::Linger() {
  state_ = State::kClosing;
  reading_ = false;
  if (!timer_) timer_.emplace(transport_.get_executor());
  timer_->expires_after(kLingerTime);
  timer_->async_wait([self = this->shared_from_this()](const error_code& ec) {
    if (!ec) self->Close();
  });
  transport_.AsyncFinish(buffer_, [self = this->shared_from_this()] { self->Close(); });
}

// A pending timer holds the session; cancelling it lets the session go with the socket.
template <class Transport>
void Session<Transport>::Close() {
  state_ = State::kClosing;
  reading_ = false;
  if (timer_) timer_->cancel();
  transport_.Close();
}

template class Session<PlainTransport>;
template class Session<TlsTransport>;

}  // namespace conntally::http
