// The acceptor: the listening socket and its accept loop.
//
// Connections waiting are accepted in batches. Each accepted connection passes the
// connection hook, then becomes a session over the
// transport the options ask for (plain TCP, or TLS with the context the hook gave), joins
// the connection set (at the connection limit, the least recently active connection is
// closed in its place) and starts on its own strand. Failed accepts that can pass (out of
// descriptors, say) are retried after a short, growing pause; out of descriptors, the
// least recently active connection is closed first. An error that leaves the listening
// socket unusable ends serving.
//
// Listen or Adopt runs before serving; Start and Close post onto the acceptor's strand, so they are
// safe from any thread; CloseNow is for when no I/O thread runs any more.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "http/session.h"
#include "util/error.h"

namespace conntally::http {

class Acceptor {
 public:
  // `on_fatal` is called, on the acceptor's strand, with the error that ended accepting.
  Acceptor(boost::asio::io_context& ioc, SessionContext sessions, std::function<void(util::Error)> on_fatal);

  // Binds and listens on `address` (see ParseListenAddress); returns the bound endpoint.
  // Errors read like "listen tcp 0.0.0.0:9669: bind: Address already in use".
  util::Result<boost::asio::ip::tcp::endpoint> Listen(std::string_view address);
  // Takes `fd`, a TCP socket already bound and listening (one passed by a service
  // manager, say), as this acceptor's socket; it is closed on failure. Returns its address.
  util::Result<boost::asio::ip::tcp::endpoint> Adopt(int fd);

  void Start();
  void Close();
  void CloseNow();

 private:
  using error_code = boost::system::error_code;

  error_code Tune();
  void StartAccept();
  void OnAccept(const error_code& ec, boost::asio::ip::tcp::socket socket);
  // Makes an accepted socket a session, unless the connection hook refuses it.
  void Admit(boost::asio::ip::tcp::socket socket);
  // Closes the least recently active connection, to free its descriptor.
  void GiveUpOldest();
  void Log(std::string_view line);

  boost::asio::io_context& ioc_;
  SessionContext sessions_;
  std::function<void(util::Error)> on_fatal_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer retry_timer_;
  std::chrono::milliseconds backoff_{0};
  std::string local_address_;
};

}  // namespace conntally::http
