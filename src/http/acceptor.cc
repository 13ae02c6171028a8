#include "http/acceptor.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "http/listen_address.h"
#include "http/tls_transport.h"
#include "http/transport.h"
#include "util/duration.h"

namespace conntally::http {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

// Pause before the first retry of a failed accept; it doubles up to the cap.
constexpr std::chrono::milliseconds kAcceptBackoffStart{10};
constexpr std::chrono::milliseconds kAcceptBackoffMax{100};
// Connections accepted at most per completion of an accept.
constexpr int kAcceptBatch = 64;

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

}  // namespace

Acceptor::Acceptor(net::io_context& ioc, SessionContext sessions, std::function<void(util::Error)> on_fatal)
    : ioc_(ioc),
      sessions_(sessions),
      on_fatal_(std::move(on_fatal)),
      acceptor_(net::make_strand(ioc)),
      retry_timer_(acceptor_.get_executor()) {}

util::Result<tcp::endpoint> Acceptor::Listen(std::string_view address) {
  auto endpoint = ParseListenAddress(address);
  if (!endpoint) return std::unexpected(endpoint.error());
  error_code ec;
  auto fail = [&](std::string_view op) {
    error_code ignored;
    acceptor_.close(ignored);
    return util::Fail(fmt::format("listen tcp {}: {}: {}", address, op, ec.message()));
  };
  if (acceptor_.open(endpoint->protocol(), ec)) return fail("socket");
  if (acceptor_.set_option(net::socket_base::reuse_address(true), ec)) return fail("setsockopt");
  if ((ec = Tune())) return fail("setsockopt");
  // "[::]" takes IPv4 connections too, where the kernel allows it.
  if (endpoint->address().is_v6() && endpoint->address().is_unspecified()) {
    acceptor_.set_option(net::ip::v6_only(false), ec);
    ec.clear();
  }
  if (acceptor_.bind(*endpoint, ec)) return fail("bind");
  if (acceptor_.listen(net::socket_base::max_listen_connections, ec)) return fail("listen");
  const tcp::endpoint bound = acceptor_.local_endpoint(ec);
  if (ec) return fail("getsockname");
  local_address_ = EndpointText(bound);
  return bound;
}

util::Result<tcp::endpoint> Acceptor::Adopt(int fd) {
  sockaddr_storage address{};
  socklen_t size = sizeof(address);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    const int errnum = errno;
    ::close(fd);
    return util::Fail(fmt::format("listen tcp descriptor {}: getsockname: {}", fd, std::strerror(errnum)));
  }
  error_code ec;
  if (acceptor_.assign(address.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec)) {
    ::close(fd);
    return util::Fail(fmt::format("listen tcp descriptor {}: {}", fd, ec.message()));
  }
  if ((ec = Tune())) {
    error_code ignored;
    acceptor_.close(ignored);
    return util::Fail(fmt::format("listen tcp descriptor {}: setsockopt: {}", fd, ec.message()));
  }
  const tcp::endpoint bound = acceptor_.local_endpoint(ec);
  if (ec) {
    error_code ignored;
    acceptor_.close(ignored);
    return util::Fail(fmt::format("listen tcp descriptor {}: getsockname: {}", fd, ec.message()));
  }
  local_address_ = EndpointText(bound);
  return bound;
}

// Accepted sockets inherit their buffers from the listening one. Accepts are tried
// without waiting, so that a batch of them ends when no connection is left.
Acceptor::error_code Acceptor::Tune() {
  error_code ec;
  if (const std::size_t size = std::min<std::size_t>(sessions_.options.socket_buffer, INT_MAX); size > 0) {
    if (acceptor_.set_option(net::socket_base::send_buffer_size(static_cast<int>(size)), ec)) return ec;
    if (acceptor_.set_option(net::socket_base::receive_buffer_size(static_cast<int>(size)), ec)) return ec;
  }
  acceptor_.non_blocking(true, ec);
  return ec;
}

void Acceptor::Start() {
  net::post(acceptor_.get_executor(), [this] { StartAccept(); });
}

void Acceptor::Close() {
  net::post(acceptor_.get_executor(), [this] { CloseNow(); });
}

void Acceptor::CloseNow() {
  error_code ignored;
  retry_timer_.cancel();
  acceptor_.close(ignored);
}

void Acceptor::Log(std::string_view line) {
  if (sessions_.options.error_log) sessions_.options.error_log(line);
}

// Runs on the acceptor's strand.
void Acceptor::StartAccept() {
  if (!acceptor_.is_open()) return;
  acceptor_.async_accept(net::make_strand(ioc_),
                         [this](const error_code& ec, tcp::socket socket) { OnAccept(ec, std::move(socket)); });
}

void Acceptor::OnAccept(const error_code& ec, tcp::socket socket) {
  if (!acceptor_.is_open() || ec == net::error::operation_aborted) return;  // Shutdown closed it
  if (ec) {
    const std::string what = fmt::format("accept tcp {}: {}", local_address_, ec.message());
    if (IsTransientAccept(ec)) return StartAccept();
    if (IsFatalAccept(ec)) {
      error_code ignored;
      acceptor_.close(ignored);
      return on_fatal_(util::Error(what));
    }
    // Out of descriptors or buffers: wait for some to be freed. Out of descriptors, the
    // least recently active connection makes room, so that held connections cannot keep
    // a new one out.
    if (ec == net::error::no_descriptors || ec.value() == ENFILE) GiveUpOldest();
    backoff_ = backoff_.count() == 0 ? kAcceptBackoffStart : std::min(backoff_ * 2, kAcceptBackoffMax);
    Log(fmt::format("{}; retrying in {}", what, util::DurationText(backoff_)));
    retry_timer_.expires_after(backoff_);
    retry_timer_.async_wait([this](const error_code& wait_ec) {
      if (!wait_ec) StartAccept();
    });
    return;
  }
  backoff_ = std::chrono::milliseconds{0};
  Admit(std::move(socket));
  // Each completion waits its turn behind every busy connection's; a queue of connections
  // waiting to be accepted is taken in batches so that a new client (a scrape) is not kept
  // behind thousands of them. What fails here is met again by the next asynchronous accept.
  for (int i = 1; i < kAcceptBatch && acceptor_.is_open(); ++i) {
    tcp::socket next(net::make_strand(ioc_));
    error_code next_ec;
    acceptor_.accept(next, next_ec);
    if (next_ec) break;
    Admit(std::move(next));
  }
  StartAccept();
}

void Acceptor::Admit(tcp::socket socket) {
  error_code ignored;
  // Replies are written whole: nothing is gained by holding back a short last segment.
  socket.set_option(tcp::no_delay(true), ignored);
  const ServerOptions& options = sessions_.options;
  std::shared_ptr<net::ssl::context> context;
  if (options.on_connection) {
    auto made = options.on_connection();
    if (!made || (options.tls && !*made)) {
      error_code peer_ec;
      const tcp::endpoint peer = socket.remote_endpoint(peer_ec);
      Log(fmt::format("connection from {} refused: {}", peer_ec ? std::string("?") : EndpointText(peer),
                      made ? std::string_view("no TLS settings") : std::string_view(made.error().Text())));
      socket.close(peer_ec);
      return;
    }
    context = std::move(*made);
  }
  std::shared_ptr<Connection> session;
  if (options.tls) {
    session = std::make_shared<Session<TlsTransport>>(sessions_, TlsTransport(std::move(socket), std::move(context)));
  } else {
    session = std::make_shared<Session<PlainTransport>>(sessions_, PlainTransport(std::move(socket)));
  }
  // A connection made as Shutdown begins is dropped here, and closes with its socket. At
  // the connection limit the least recently active one closes in its place.
  std::vector<std::shared_ptr<Connection>> give_up;
  if (!sessions_.connections.Add(session, std::chrono::steady_clock::now(), sessions_.connection_limit, &give_up)) {
    return;
  }
  net::post(session->executor(), [session] { session->Start(); });
  for (auto& connection : give_up) net::post(connection->executor(), [connection] { connection->Evict(); });
}

void Acceptor::GiveUpOldest() {
  if (auto connection = sessions_.connections.GiveUpOldest()) {
    net::post(connection->executor(), [connection] { connection->Evict(); });
  }
}

}  // namespace conntally::http
