#include "http/server.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "util/duration.h"

namespace conntally::http {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;

// Pause before the first retry of a failed accept; it doubles up to the cap.
constexpr std::chrono::milliseconds kAcceptBackoffStart{10};
constexpr std::chrono::milliseconds kAcceptBackoffMax{100};
// After a reply that closes the connection the server stops sending and reads (and drops)
// what the client still sends, for at most this long and this much, before closing: a
// close with unread data would reset the connection and could destroy the reply in flight.
constexpr std::chrono::milliseconds kLingerTime{500};
constexpr std::size_t kLingerBytes = 256 * 1024;
// An idle TLS connection waits by reading at most this much of its next request.
constexpr std::size_t kTlsIdleRead = 1024;

// Parses one request straight into a Request: header fields become plain strings (no
// per-field size cap below the header limit), and the body is counted and dropped.
class RequestParser : public bhttp::basic_parser<true> {
 public:
  Request& request() { return request_; }
  int version() const { return version_; }

 private:
  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target, int version,
                       error_code& ec) override {
    ec = {};
    request_.method.assign(method.data(), method.size());
    request_.target.assign(target.data(), target.size());
    version_ = version;
  }
  void on_response_impl(int, beast::string_view, int, error_code& ec) override { ec = bhttp::error::bad_version; }
  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value, error_code& ec) override {
    ec = {};
    request_.headers.Add(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
  }
  void on_header_impl(error_code& ec) override { ec = {}; }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code& ec) override { ec = {}; }
  std::size_t on_body_impl(beast::string_view body, error_code& ec) override {
    ec = {};
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code& ec) override { ec = {}; }
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code& ec) override {
    ec = {};
    return body.size();
  }
  void on_finish_impl(error_code& ec) override { ec = {}; }

  Request request_;
  int version_ = 11;
};

using Reply = bhttp::response<bhttp::string_body>;

std::string EndpointText(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

util::Result<tcp::endpoint> ParseListenAddress(std::string_view address) {
  auto fail = [address](std::string_view why) {
    return util::Fail(fmt::format("listen tcp {}: {}", address, why));
  };
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host = address.substr(0, colon);
  const std::string_view port = address.substr(colon + 1);
  bool bracketed = false;
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return fail("missing ']' in address");
    host = host.substr(1, host.size() - 2);
    bracketed = true;
  } else if (host.find(':') != std::string_view::npos) {
    return fail("too many colons in address (an IPv6 address needs brackets, as in [::1]:9669)");
  }
  unsigned value = 0;
  if (port.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return fail(fmt::format("invalid port \"{}\"", port));
  }
  for (char c : port) value = value * 10 + static_cast<unsigned>(c - '0');
  if (value > 65535) return fail(fmt::format("invalid port \"{}\"", port));
  if (host.empty() && !bracketed) return tcp::endpoint(net::ip::address_v4::any(), static_cast<std::uint16_t>(value));
  error_code ec;
  const net::ip::address ip = net::ip::make_address(std::string(host), ec);
  if (ec || ip.is_v6() != bracketed) {
    return fail(fmt::format("host \"{}\" is not a numeric IP address (names are not looked up)", host));
  }
  return tcp::endpoint(ip, static_cast<std::uint16_t>(value));
}

// Errors after which accepting again at once is right.
bool IsTransientAccept(const error_code& ec) {
  return ec == net::error::connection_aborted || ec == net::error::interrupted ||
         ec == net::error::would_block || ec == net::error::try_again;
}

// Errors that no retry can mend: the listening socket itself is unusable.
bool IsFatalAccept(const error_code& ec) {
  return ec == net::error::bad_descriptor || ec == net::error::not_socket || ec == net::error::invalid_argument ||
         ec == net::error::fault;
}

// The Date value, formatted once per second per thread.
const std::string& CachedHttpDate() {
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
  std::replace_if(out.begin(), out.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; }, ' ');
  return out;
}

Response StatusText(int status) {
  // The body repeats the status line: "431 Request Header Fields Too Large".
  Response r;
  r.status = status;
  const auto reason = bhttp::obsolete_reason(bhttp::int_to_status(static_cast<unsigned>(status)));
  r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  r.body = fmt::format("{} {}", status, std::string_view(reason.data(), reason.size()));
  return r;
}

Response InternalError() { return ErrorResponse(500, "500 Internal Server Error"); }

// Whether the request line at the start of `buffer` ends in a well-formed version ("HTTP/"
// digit "." digit, after the method and the target) before its CRLF: then a refused version
// is one the server does not speak (505); otherwise the line is malformed (400).
bool NamesAVersion(const beast::flat_buffer& buffer) {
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

struct Server::Impl {
  Impl(Router r, ServerOptions o)
      : router(std::move(r)),
        options(std::move(o)),
        ioc(std::max(1, options.io_threads)),
        acceptor(net::make_strand(ioc)),
        accept_timer(acceptor.get_executor()),
        pool(static_cast<std::size_t>(std::max(1, options.worker_threads))) {}

  void StartAccept();
  void OnAccept(const error_code& ec, tcp::socket socket);
  void EndServing(util::Error error);
  void Log(std::string_view line) {
    if (options.error_log) options.error_log(line);
  }

  const Router router;
  const ServerOptions options;

  std::mutex mu;
  std::condition_variable cv;
  bool listening = false;
  bool serving = false;
  bool closed = false;     // Shutdown has begun
  std::atomic<bool> closing{false};  // the same, readable without the lock
  std::atomic<bool> abandoned{false};  // Shutdown's deadline has passed: queued slow requests are dropped
  bool finished = false;   // Shutdown has ended
  std::optional<util::Error> serve_error;
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions;
  std::string local_address;
  std::uint16_t port = 0;

  std::mutex shutdown_mu;  // one Shutdown at a time

  // Destroyed in reverse order: the pool's tasks post into the io_context, and the
  // sessions that the io_context's queued handlers own unregister under `mu`.
  net::io_context ioc;
  tcp::acceptor acceptor;
  net::steady_timer accept_timer;
  std::chrono::milliseconds backoff{0};
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  net::thread_pool pool;
  std::vector<std::thread> threads;
};

// One connection. Every step runs on the connection's strand; a step that waits keeps
// the session alive through the shared_ptr its completion handler holds.
class Server::Session {
 public:
  virtual ~Session() = default;
  virtual net::any_io_executor executor() = 0;
  virtual void Start() = 0;
  // Shutdown: an idle connection closes now, a busy one after its reply.
  virtual void Stop() = 0;
  // Shutdown after the deadline, with the I/O threads already stopped.
  virtual void Cut() = 0;
};

// A session over a plain TCP socket, or over TLS on one.
template <bool kTls>
class Server::StreamSession : public Server::Session, public std::enable_shared_from_this<StreamSession<kTls>> {
 public:
  using Stream = std::conditional_t<kTls, net::ssl::stream<tcp::socket>, tcp::socket>;

  StreamSession(Impl& server, tcp::socket socket, std::shared_ptr<net::ssl::context> context)
      : server_(server),
        context_(std::move(context)),
        stream_(MakeStream(std::move(socket), context_.get())),
        buffer_(server.options.header_limit + 4096) {
    error_code ec;
    const tcp::endpoint peer = Socket().remote_endpoint(ec);
    if (!ec) remote_ = EndpointText(peer);
  }

  ~StreamSession() override {
    std::lock_guard lock(server_.mu);
    server_.sessions.erase(this);
    if (server_.sessions.empty()) server_.cv.notify_all();
  }

  net::any_io_executor executor() override { return stream_.get_executor(); }

  void Start() override {
    if constexpr (kTls) {
      Handshake();
    } else {
      WaitForRequest();
    }
  }

  void Stop() override {
    stopping_ = true;
    if (state_ == State::kIdle) {
      error_code ec;
      Socket().cancel(ec);
    }
  }

  void Cut() override {
    error_code ec;
    Socket().close(ec);
  }

 private:
  enum class State { kIdle, kBusy, kClosing };

  static Stream MakeStream(tcp::socket socket, net::ssl::context* context) {
    if constexpr (kTls) {
      return Stream(std::move(socket), *context);
    } else {
      return socket;
    }
  }

  tcp::socket& Socket() {
    if constexpr (kTls) {
      return stream_.next_layer();
    } else {
      return stream_;
    }
  }

  // The TLS handshake, under the same time limit as a request. Until it is done the
  // connection counts as idle: Shutdown closes it at once.
  void Handshake() {
    StartRequestTimer();
    state_ = State::kIdle;
    stream_.async_handshake(net::ssl::stream_base::server, [self = this->shared_from_this()](const error_code& ec) {
      self->StopRequestTimer();
      self->state_ = State::kBusy;
      if (ec || self->timed_out_ || self->stopping_) return self->Close();
      self->WaitForRequest();
    });
  }

  // Waits until the next request begins. With nothing buffered the connection holds no
  // read buffer and no parser while it waits.
  void WaitForRequest() {
    parser_.reset();
    reply_.reset();
    if (stopping_ || server_.closing) return Close();
    if (buffer_.size() > 0) return ReadHeader();  // a pipelined request is already here
    buffer_.clear();
    buffer_.shrink_to_fit();
    state_ = State::kIdle;
    if constexpr (kTls) {
      // Records already taken off the socket may hold the next request: waiting for the
      // socket to become readable could wait for ever, so read (a little) instead.
      stream_.async_read_some(buffer_.prepare(kTlsIdleRead),
                              [self = this->shared_from_this()](const error_code& ec, std::size_t n) {
                                self->state_ = State::kBusy;
                                if (ec || self->stopping_) return self->Close();
                                self->buffer_.commit(n);
                                self->ReadHeader();
                              });
    } else {
      Socket().async_wait(tcp::socket::wait_read, [self = this->shared_from_this()](const error_code& ec) {
        self->state_ = State::kBusy;
        if (ec || self->stopping_) return self->Close();
        self->ReadHeader();
      });
    }
  }

  void ReadHeader() {
    state_ = State::kBusy;
    StartRequestTimer();
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(server_.options.header_limit, UINT32_MAX)));
    parser_->body_limit(server_.options.body_limit);
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             [self = this->shared_from_this()](const error_code& ec, std::size_t) {
                               if (self->timed_out_) return self->SendError(408);
                               if (ec) return self->OnReadError(ec);
                               self->OnHeader();
                             });
  }

  // The request being read must be whole by request_timeout from now; past that the read
  // is cancelled and its completion answers 408.
  void StartRequestTimer() {
    reading_ = true;
    timed_out_ = false;
    ++request_number_;
    const std::chrono::milliseconds limit = server_.options.request_timeout;
    if (limit.count() <= 0) return;
    if (!timer_) timer_.emplace(stream_.get_executor());
    timer_->expires_after(limit);
    // A wait that expired just as its request was read may still run; it must not touch
    // the next request.
    timer_->async_wait([self = this->shared_from_this(), number = request_number_](const error_code& ec) {
      if (ec || !self->reading_ || number != self->request_number_) return;
      self->timed_out_ = true;
      error_code ignored;
      self->Socket().cancel(ignored);
    });
  }

  void StopRequestTimer() {
    reading_ = false;
    if (timer_) timer_->cancel();
  }

  void OnHeader() {
    version_ = parser_->version();  // the parser accepts only 1.0 and 1.1
    if (version_ == 11 && !parser_->is_done() &&
        EqualsIgnoreCase(parser_->request().headers.Get("Expect"), "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()),
                       [self = this->shared_from_this()](const error_code& ec, std::size_t) {
                         if (ec) return self->Close();
                         self->ReadBody();
                       });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    if (parser_->is_done()) return Dispatch();
    bhttp::async_read(stream_, buffer_, *parser_, [self = this->shared_from_this()](const error_code& ec, std::size_t) {
      if (self->timed_out_) return self->SendError(408);
      if (ec) return self->OnReadError(ec);
      self->Dispatch();
    });
  }

  void OnReadError(const error_code& ec) {
    if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) return SendError(431);
    if (ec == bhttp::error::body_limit) return SendError(413);
    if (ec == bhttp::error::bad_version) return SendError(NamesAVersion(buffer_) ? 505 : 400);
    if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
        ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
      return SendError(400);
    }
    Close();  // the peer went away, or the socket failed
  }

  void Dispatch() {
    StopRequestTimer();
    Request request = std::move(parser_->request());
    request.version = version_;
    request.remote_address = remote_;
    const bool head = request.method == "HEAD";
    bool close = !parser_->keep_alive();
    parser_.reset();

    // "OPTIONS *" asks about the server as a whole; nothing else may name "*". The hook
    // sees it with the path "*".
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
      auto later = std::move(admission.later);
      later([self = this->shared_from_this(), request = std::move(request), head, close,
             whole_server](Admission decided) mutable {
        // Past the shutdown deadline nobody can be answered.
        if (self->server_.abandoned) return;
        auto executor = self->stream_.get_executor();
        net::post(executor, [self = std::move(self), request = std::move(request), decided = std::move(decided), head,
                             close, whole_server]() mutable {
          self->Admitted(std::move(request), std::move(decided), head, close, whole_server);
        });
      });
      return;
    }
    Admitted(std::move(request), std::move(admission), head, close, whole_server);
  }

  // Routes a request the hook let pass, or sends the hook's reply.
  void Admitted(Request request, Admission admission, bool head, bool close, bool whole_server) {
    if (admission.reply) return Send(std::move(*admission.reply), head, close);
    if (whole_server) {
      Response response;
      AddMissingFields(response, std::move(admission.headers));
      return Send(std::move(response), head, close);
    }

    Route route = server_.router.Find(request.path, request.query);
    if (route.kind == Route::Kind::kHandler && route.slow) {
      net::post(server_.pool, [self = this->shared_from_this(), route = std::move(route), request = std::move(request), head,
                               close, fields = std::move(admission.headers)]() mutable {
        // Past the shutdown deadline nobody can be answered: a request still queued is dropped.
        if (self->server_.abandoned) return;
        bool close_after = close;
        Response response = Invoke(route, request, &close_after);
        AddMissingFields(response, std::move(fields));
        auto executor = self->stream_.get_executor();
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
  void SendError(int status) { Send(StatusText(status), false, true); }

  void Send(Response response, bool head, bool close) {
    if (stopping_ || server_.closing || EqualsIgnoreCase(response.Header("Connection"), "close")) close = true;
    int status = response.status;
    if (status < 100 || status > 999) {
      response = InternalError();
      status = 500;
    }
    reply_.emplace();
    Reply& reply = *reply_;
    reply.version(static_cast<unsigned>(version_));
    reply.result(static_cast<unsigned>(status));
    bool has_date = false;
    for (const auto& [name, value] : response.headers) {
      // Framing and the connection's fate are the server's own business.
      if (!ValidFieldName(name) || EqualsIgnoreCase(name, "Content-Length") ||
          EqualsIgnoreCase(name, "Transfer-Encoding") || EqualsIgnoreCase(name, "Connection")) {
        continue;
      }
      if (EqualsIgnoreCase(name, "Date")) has_date = true;
      reply.insert(name, SafeFieldValue(value));
    }
    if (!has_date) reply.set(bhttp::field::date, CachedHttpDate());
    const bool bodiless = status < 200 || status == 204 || status == 304;
    if (!bodiless) {
      reply.content_length(response.body.size());
      if (!head) reply.body() = std::move(response.body);
    }
    reply.keep_alive(!close);
    bhttp::async_write(stream_, reply, [self = this->shared_from_this(), close](const error_code& ec, std::size_t) {
      self->reply_.reset();
      if (ec) return self->Close();
      if (close) return self->Linger();
      self->WaitForRequest();
    });
  }

  // Stops sending, then reads and drops what the client still sends until it closes,
  // kLingerBytes have come or kLingerTime has passed; then closes.
  void Linger() {
    state_ = State::kClosing;
    reading_ = false;
    if constexpr (kTls) {
      // Over TLS: send the closing alert and wait, as long as the linger, for the peer's.
      if (!timer_) timer_.emplace(stream_.get_executor());
      timer_->expires_after(kLingerTime);
      timer_->async_wait([self = this->shared_from_this()](const error_code& wait_ec) {
        if (!wait_ec) self->Close();
      });
      stream_.async_shutdown([self = this->shared_from_this()](const error_code&) { self->Close(); });
      return;
    }
    error_code ec;
    Socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return Close();
    if (!timer_) timer_.emplace(stream_.get_executor());
    timer_->expires_after(kLingerTime);
    timer_->async_wait([self = this->shared_from_this()](const error_code& wait_ec) {
      if (!wait_ec) self->Close();
    });
    Drain();
  }

  void Drain() {
    buffer_.clear();
    Socket().async_read_some(buffer_.prepare(std::min<std::size_t>(4096, buffer_.max_size())),
                            [self = this->shared_from_this()](const error_code& ec, std::size_t n) {
                              self->drained_ += n;
                              if (ec || self->drained_ >= kLingerBytes) return self->Close();
                              self->Drain();
                            });
  }

  // A pending timer holds the session; cancelling it lets the session go with the socket.
  void Close() {
    state_ = State::kClosing;
    reading_ = false;
    if (timer_) timer_->cancel();
    error_code ec;
    Socket().close(ec);
  }

  Impl& server_;
  std::shared_ptr<net::ssl::context> context_;  // TLS only: the settings the stream was made with
  Stream stream_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  std::optional<Reply> reply_;
  std::optional<net::steady_timer> timer_;  // the request's time limit, then the linger
  std::string remote_;
  State state_ = State::kBusy;
  bool stopping_ = false;
  bool reading_ = false;    // a request is being read and its time limit runs
  bool timed_out_ = false;  // the time limit cancelled the read
  std::uint64_t request_number_ = 0;  // requests begun on this connection
  int version_ = 11;
  std::size_t drained_ = 0;
};

// Runs on the acceptor's strand.
void Server::Impl::StartAccept() {
  if (!acceptor.is_open()) return;
  acceptor.async_accept(net::make_strand(ioc),
                        [this](const error_code& ec, tcp::socket socket) { OnAccept(ec, std::move(socket)); });
}

void Server::Impl::OnAccept(const error_code& ec, tcp::socket socket) {
  if (!acceptor.is_open() || ec == net::error::operation_aborted) return;  // Shutdown closed it
  if (ec) {
    const std::string what = fmt::format("accept tcp {}: {}", local_address, ec.message());
    if (IsTransientAccept(ec)) return StartAccept();
    if (IsFatalAccept(ec)) return EndServing(util::Error(what));
    // Out of descriptors or buffers: wait for some to be freed.
    backoff = backoff.count() == 0 ? kAcceptBackoffStart : std::min(backoff * 2, kAcceptBackoffMax);
    Log(fmt::format("{}; retrying in {}", what, util::DurationText(backoff)));
    accept_timer.expires_after(backoff);
    accept_timer.async_wait([this](const error_code& wait_ec) {
      if (!wait_ec) StartAccept();
    });
    return;
  }
  backoff = std::chrono::milliseconds{0};
  std::shared_ptr<net::ssl::context> context;
  if (options.on_connection) {
    auto made = options.on_connection();
    if (!made || (options.tls && !*made)) {
      error_code ec;
      const tcp::endpoint peer = socket.remote_endpoint(ec);
      Log(fmt::format("connection from {} refused: {}", ec ? std::string("?") : EndpointText(peer),
                      made ? std::string_view("no TLS settings") : std::string_view(made.error().Text())));
      socket.close(ec);
      return StartAccept();
    }
    context = std::move(*made);
  }
  std::shared_ptr<Session> session;
  {
    std::lock_guard lock(mu);
    if (!closed) {
      if (options.tls) {
        session = std::make_shared<StreamSession<true>>(*this, std::move(socket), std::move(context));
      } else {
        session = std::make_shared<StreamSession<false>>(*this, std::move(socket), nullptr);
      }
      sessions.emplace(session.get(), session);
    }
  }
  // Outside the lock: the session may be gone by the time `session` is dropped, and its
  // destructor takes the lock.
  if (session) net::post(session->executor(), [session] { session->Start(); });
  StartAccept();
}

void Server::Impl::EndServing(util::Error error) {
  error_code ec;
  acceptor.close(ec);
  std::lock_guard lock(mu);
  if (!serve_error) serve_error = std::move(error);
  cv.notify_all();
}

Server::Server(Router router, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(router), std::move(options))) {}

Server::~Server() {
  Shutdown(std::chrono::steady_clock::now());
  impl_->pool.join();
}

util::Status Server::Listen(std::string_view address) {
  Impl& s = *impl_;
  std::lock_guard lock(s.mu);
  if (s.closed) return util::Fail("http: Server closed");
  if (s.listening) return util::Fail(fmt::format("listen tcp {}: the server is already listening", address));
  auto endpoint = ParseListenAddress(address);
  if (!endpoint) return std::unexpected(endpoint.error());
  error_code ec;
  auto fail = [&](std::string_view op) {
    error_code ignored;
    s.acceptor.close(ignored);
    return util::Fail(fmt::format("listen tcp {}: {}: {}", address, op, ec.message()));
  };
  if (s.acceptor.open(endpoint->protocol(), ec)) return fail("socket");
  if (s.acceptor.set_option(net::socket_base::reuse_address(true), ec)) return fail("setsockopt");
  if (s.acceptor.bind(*endpoint, ec)) return fail("bind");
  if (s.acceptor.listen(net::socket_base::max_listen_connections, ec)) return fail("listen");
  const tcp::endpoint bound = s.acceptor.local_endpoint(ec);
  if (ec) return fail("getsockname");
  s.local_address = EndpointText(bound);
  s.port = bound.port();
  s.listening = true;
  return {};
}

std::string Server::LocalAddress() const {
  std::lock_guard lock(impl_->mu);
  return impl_->local_address;
}

std::uint16_t Server::Port() const {
  std::lock_guard lock(impl_->mu);
  return impl_->port;
}

util::Status Server::Serve() {
  Impl& s = *impl_;
  std::unique_lock lock(s.mu);
  if (s.closed) return {};
  if (!s.listening) return util::Fail("http: Serve called before Listen");
  if (s.serving) return util::Fail("http: Serve called twice");
  s.serving = true;
  s.work.emplace(s.ioc.get_executor());
  net::post(s.acceptor.get_executor(), [&s] { s.StartAccept(); });
  for (int i = 0; i < std::max(1, s.options.io_threads); ++i) {
    s.threads.emplace_back([&s] {
      // An exception escaping a completion handler ends only that connection.
      for (;;) {
        try {
          s.ioc.run();
          return;
        } catch (const std::exception& e) {
          s.Log(fmt::format("http: connection ended by an exception: {}", e.what()));
        } catch (...) {
          s.Log("http: connection ended by an exception");
        }
      }
    });
  }
  s.cv.wait(lock, [&s] { return s.closed || s.serve_error.has_value(); });
  if (s.serve_error && !s.closed) return std::unexpected(*s.serve_error);
  return {};
}

util::Status Server::ListenAndServe(std::string_view address) {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed) return {};
  }
  if (auto listened = Listen(address); !listened) {
    std::lock_guard lock(impl_->mu);
    return impl_->closed ? util::Status() : listened;
  }
  return Serve();
}

ShutdownResult Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  Impl& s = *impl_;
  std::lock_guard shutdown_lock(s.shutdown_mu);
  std::vector<std::shared_ptr<Session>> live;
  bool serving = false;
  {
    std::lock_guard lock(s.mu);
    if (s.finished) return ShutdownResult::kCompleted;
    s.closed = true;
    s.closing = true;
    serving = s.serving;
    for (auto& [ptr, weak] : s.sessions) {
      if (auto session = weak.lock()) live.push_back(std::move(session));
    }
    s.cv.notify_all();  // Serve returns
  }
  if (serving) {
    net::post(s.acceptor.get_executor(), [&s] {
      error_code ec;
      s.accept_timer.cancel();
      s.acceptor.close(ec);
    });
    for (auto& session : live) {
      net::post(session->executor(), [session] { session->Stop(); });
    }
  }
  live.clear();

  bool timed_out = false;
  {
    std::unique_lock lock(s.mu);
    timed_out = !s.cv.wait_until(lock, deadline, [&s] { return s.sessions.empty(); });
  }
  s.abandoned = true;

  // Stop the I/O threads; with none left, sockets may be closed from here.
  s.work.reset();
  s.ioc.stop();
  for (std::thread& t : s.threads) t.join();
  s.threads.clear();
  error_code ec;
  s.accept_timer.cancel();
  s.acceptor.close(ec);
  {
    std::lock_guard lock(s.mu);
    for (auto& [ptr, weak] : s.sessions) {
      if (auto session = weak.lock()) live.push_back(std::move(session));
    }
  }
  for (auto& session : live) session->Cut();
  live.clear();
  {
    std::lock_guard lock(s.mu);
    s.finished = true;
  }
  return timed_out ? ShutdownResult::kDeadlineExceeded : ShutdownResult::kCompleted;
}

}  // namespace conntally::http
