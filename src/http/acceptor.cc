#include "http/acceptor.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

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
  const tcp::endpoint bound = acceptor_.local_endpoint(ec);
  if (ec) {
    error_code ignored;
    acceptor_.close(ignored);
    return util::Fail(fmt::format("listen tcp descriptor {}: getsockname: {}", fd, ec.message()));
  }
  local_address_ = EndpointText(bound);
  return bound;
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
    // Out of descriptors or buffers: wait for some to be freed.
    backoff_ = backoff_.count() == 0 ? kAcceptBackoffStart : std::min(backoff_ * 2, kAcceptBackoffMax);
    Log(fmt::format("{}; retrying in {}", what, util::DurationText(backoff_)));
    retry_timer_.expires_after(backoff_);
    retry_timer_.async_wait([this](const error_code& wait_ec) {
      if (!wait_ec) StartAccept();
    });
    return;
  }
  backoff_ = std::chrono::milliseconds{0};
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
      return StartAccept();
    }
    context = std::move(*made);
  }
  std::shared_ptr<Connection> session;
  if (options.tls) {
    session = std::make_shared<Session<TlsTransport>>(sessions_, TlsTransport(std::move(socket), std::move(context)));
  } else {
    session = std::make_shared<Session<PlainTransport>>(sessions_, PlainTransport(std::move(socket)));
  }
  // A connection made as Shutdown begins is dropped here, and closes with its socket.
  if (sessions_.connections.Add(session)) net::post(session->executor(), [session] { session->Start(); });
  session.reset();
  StartAccept();
}

}  // namespace conntally::http
