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
// What a connection's buffer may hold while it waits for a request or lingers, outside the
// request memory: the TLS transport's idle read, a plain one's drain.
constexpr std::size_t kIdleBuffer = 1024;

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
    : server_(context),
      transport_(std::move(transport)),
      buffer_(kIdleBuffer),
      buffer_lease_(context.memory),
      request_lease_(context.memory) {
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

// A reply still being written is reset rather than closed, as at the write's time limit:
// a FIN would wait behind it, and the kernel would keep it, for a client that reads nothing.
template <class Transport>
void Session<Transport>::Evict() {
  if (reply_) {
    error_code ignored;
    transport_.socket().set_option(net::socket_base::linger(true, 0), ignored);
  }
  Close();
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
  request_lease_.Resize(0);
  if (stopping_ || server_.closing) return Close();
  server_.connections.Touch(this, buffer_.size() == 0, std::chrono::steady_clock::now());
  if (buffer_.size() > 0) {  // a pipelined request is already here
    StartRequestTimer();
    return ReadHeader();
  }
  ReleaseBuffer();
  state_ = State::kIdle;
  transport_.AsyncAwaitBytes([self = this->shared_from_this()](const error_code& ec) {
    self->state_ = State::kBusy;
    if (ec || self->stopping_) return self->Close();
    self->BeginRequest();
  });
}

// Bytes have come: the request's time limit runs from here, also while the transport
// waits for the rest of what it needs before the request's first byte can be parsed (the
// rest of a TLS record). A connection whose request never became readable by then is
// closed without a reply: there is nothing it could be sent inside.
// Until then the connection still counts as idle for Shutdown.
template <class Transport>
void Session<Transport>::BeginRequest() {
  server_.connections.Touch(this, false, std::chrono::steady_clock::now());
  StartRequestTimer();
  state_ = State::kIdle;
  transport_.AsyncBeginRequest(buffer_, [self = this->shared_from_this()](const error_code& ec) {
    self->state_ = State::kBusy;
    if (ec || self->timed_out_ || self->stopping_) return self->Close();
    self->ReadHeader();
  });
}

template <class Transport>
void Session<Transport>::ReadHeader() {
  state_ = State::kBusy;
  parser_ = std::make_unique<RequestParser>(server_.options.max_fields);
  parser_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(server_.options.header_limit, UINT32_MAX)));
  parser_->body_limit(server_.options.body_limit);
  if (!GrowBuffer(kSmallRequest)) return SendError(503);
  ReadMoreHeader();
}

// Reads until the head is whole. A full buffer doubles, up to the header limit and as far
// as the server's request memory allows.
template <class Transport>
void Session<Transport>::ReadMoreHeader() {
  bhttp::async_read_header(transport_.stream(), buffer_, *parser_,
                           [self = this->shared_from_this()](const error_code& ec, std::size_t) {
                             if (self->timed_out_) return self->SendError(408);
                             if (ec == bhttp::error::buffer_overflow) {
                               const std::size_t cap = self->server_.options.header_limit + 4096;
                               const std::size_t now = self->buffer_.max_size();
                               if (now >= cap) return self->SendError(431);
                               if (!self->GrowBuffer(std::min(cap, 2 * now))) return self->SendError(503);
                               return self->ReadMoreHeader();
                             }
                             if (ec) return self->OnReadError(ec);
                             self->OnHeader();
                           });
}

// Lets the read buffer grow to `n` bytes, taken from the server's request memory; false
// when they cannot be had.
template <class Transport>
bool Session<Transport>::GrowBuffer(std::size_t n) {
  if (n > buffer_lease_.held() && !buffer_lease_.Resize(n)) return false;
  buffer_.max_size(std::max(buffer_lease_.held(), kIdleBuffer));
  return true;
}

// Frees the read buffer, which must be empty, and gives its bytes back.
template <class Transport>
void Session<Transport>::ReleaseBuffer() {
  buffer_.clear();
  buffer_.shrink_to_fit();
  buffer_.max_size(kIdleBuffer);
  buffer_lease_.Resize(0);
}

// Calls `expired` on the strand once `limit` has passed (never for a limit of zero),
// unless the timer is armed again or disarmed first. A wait that expired just as its step
// ended may still run; the epoch keeps it from touching the next step.
template <class Transport>
template <class Expired>
void Session<Transport>::ArmTimer(std::chrono::milliseconds limit, Expired expired) {
  const std::uint64_t epoch = ++timer_epoch_;
  if (limit.count() <= 0) {
    if (timer_) timer_->cancel();
    return;
  }
  if (!timer_) timer_.emplace(transport_.get_executor());
  timer_->expires_after(limit);
  timer_->async_wait([self = this->shared_from_this(), epoch, expired = std::move(expired)](const error_code& ec) {
    if (ec || epoch != self->timer_epoch_) return;
    expired(*self);
  });
}

template <class Transport>
void Session<Transport>::DisarmTimer() {
  ++timer_epoch_;
  if (timer_) timer_->cancel();
}

// The request being read must be whole by request_timeout from now; past that the read is
// cancelled and its completion answers 408 (or closes, when nothing could be parsed yet).
template <class Transport>
void Session<Transport>::StartRequestTimer() {
  timed_out_ = false;
  ++request_number_;
  ArmTimer(server_.options.request_timeout, [](Session& self) {
    self.timed_out_ = true;
    self.transport_.Cancel();
  });
}

// The hook's decision on the request just read must come within request_timeout from now.
template <class Transport>
void Session<Transport>::StartDecisionTimer(bool head) {
  deciding_ = true;
  ArmTimer(server_.options.request_timeout, [head](Session& self) {
    if (!self.deciding_) return;
    self.deciding_ = false;
    const std::string path = std::move(self.deferred_path_);
    self.Send(StatusText(503), head, true, &path);
  });
}

template <class Transport>
void Session<Transport>::StopRequestTimer() {
  DisarmTimer();
}

template <class Transport>
void Session<Transport>::OnHeader() {
  version_ = parser_->version();  // the parser accepts only 1.0 and 1.1
  if (version_ == 11 && !parser_->is_done() &&
      EqualsIgnoreCase(parser_->request().headers.Get("Expect"), "100-continue")) {
    // Written under the request's own time limit, which keeps running.
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    net::async_write(transport_.stream(), net::buffer(kContinue.data(), kContinue.size()),
                     [self = this->shared_from_this()](const error_code& ec, std::size_t) {
                       if (ec || self->timed_out_) return self->Close();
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
  bool close = !parser_->keep_alive() || parser_->close_after();
  parser_.reset();
  // The parsed copy holds the head now: the buffer goes unless a pipelined request waits
  // in it.
  request_lease_.ForceResize(RequestBytes(request));
  if (buffer_.size() == 0) ReleaseBuffer();

  // "OPTIONS *" asks about the server as a whole; nothing else may name "*". The hook sees
  // it with the path "*".
  const bool whole_server = request.target == "*";
  if (whole_server) {
    if (request.method != "OPTIONS") return SendError(400, head, nullptr);
    request.path = "*";
  } else {
    auto target = ParseTarget(request.target);
    if (!target) return SendError(400, head, nullptr);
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
    deferred_path_ = request.path;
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
        self->deferred_path_ = std::string();
        self->DisarmTimer();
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
  if (admission.reply) return Send(std::move(*admission.reply), head, close, &request.path);
  if (whole_server) {
    Response response;
    AddMissingFields(response, std::move(admission.headers));
    return Send(std::move(response), head, close, &request.path);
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
      net::post(executor, [self = std::move(self), response = std::move(response), head, close_after,
                           path = std::move(request.path)]() mutable {
        self->Send(std::move(response), head, close_after, &path);
      });
    });
    return;
  }
  Response response = Invoke(route, request, &close);
  AddMissingFields(response, std::move(admission.headers));
  Send(std::move(response), head, close, &request.path);
}

// An error reply to a request that could not be read; the connection then closes. Once
// its request line was read, the observer learns its path.
template <class Transport>
void Session<Transport>::SendError(int status) {
  const bool head = parser_ && !parser_->request().method.empty() ? parser_->request().method == "HEAD"
                                                                  : BeginsHead(buffer_);
  std::optional<std::string> path;
  if (parser_ && !parser_->request().target.empty()) {
    if (auto target = ParseTarget(parser_->request().target)) path = std::move(target->path);
  }
  SendError(status, head, path ? &*path : nullptr);
}

template <class Transport>
void Session<Transport>::SendError(int status, bool head, const std::string* path) {
  Send(StatusText(status), head, true, path);
}

// What the request bound charged is given back before the reply is written, so that a
// client that does not read its replies cannot hold it.
template <class Transport>
void Session<Transport>::Send(Response response, bool head, bool close, const std::string* path) {
  if (stopping_ || server_.closing || EqualsIgnoreCase(response.Header("Connection"), "close")) close = true;
  response = FitFields(std::move(response));
  if (server_.options.reply_headers) {
    try {
      AddMissingFields(response, server_.options.reply_headers());
    } catch (...) {
      // The reply goes out without them rather than not at all.
    }
  }
  if (server_.options.on_reply) {
    server_.options.on_reply(response.status, path ? std::optional<std::string_view>(*path) : std::nullopt);
  }
  parser_.reset();
  request_lease_.Resize(0);
  transport_.TakeRest(buffer_);
  if (buffer_.size() == 0) {
    ReleaseBuffer();
  } else {
    KeepPipelined();
  }
  reply_ = std::make_unique<Reply>(FrameReply(std::move(response), version_, head, close));
  // Past the limit the connection is reset rather than closed: a FIN would wait behind the
  // unsent replies, and the kernel would keep them, for a client that reads nothing.
  ArmTimer(server_.options.request_timeout, [](Session& self) {
    error_code ignored;
    self.transport_.socket().set_option(net::socket_base::linger(true, 0), ignored);
    self.Close();
  });
  bhttp::async_write(transport_.stream(), *reply_,
                     [self = this->shared_from_this(), close](const error_code& ec, std::size_t) {
                       self->DisarmTimer();
                       self->reply_.reset();
                       if (ec) return self->Close();
                       if (close) return self->Linger();
                       self->WaitForRequest();
                     });
}

// Keeps the bytes of pipelined requests already received while a reply is written (the
// transport's too), in a buffer at most kIdleBuffer larger than they need: up to
// kSmallRequest of them outside the request memory (what any request may take of it
// anyway), more than that charged to it. The slack spares a copy of the buffer for every
// small request taken from it.
template <class Transport>
void Session<Transport>::KeepPipelined() {
  if (buffer_.capacity() > buffer_.size() + kIdleBuffer) buffer_.shrink_to_fit();
  const std::size_t kept = buffer_.size();
  buffer_lease_.Resize(kept > kSmallRequest ? kept : 0);
  buffer_.max_size(std::max(kept, kIdleBuffer));
}

// Lets the transport end the connection politely, for at most kLingerTime; then closes.
template <class Transport>
void Session<Transport>::Linger() {
  state_ = State::kClosing;
  ReleaseBuffer();  // what the request left is not needed; the transport may use it as scratch
  ArmTimer(kLingerTime, [](Session& self) { self.Close(); });
  transport_.AsyncFinish(buffer_, [self = this->shared_from_this()] { self->Close(); });
}

// A pending timer holds the session; cancelling it lets the session go with the socket.
template <class Transport>
void Session<Transport>::Close() {
  state_ = State::kClosing;
  DisarmTimer();
  transport_.Close();
}

template class Session<PlainTransport>;
template class Session<TlsTransport>;

}  // namespace conntally::http
