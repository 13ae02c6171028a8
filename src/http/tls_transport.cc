#include "http/tls_transport.h"

#include <openssl/err.h>
#include <sys/socket.h>

#include <cerrno>
#include <string_view>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>

namespace conntally::http {
namespace {

namespace net = boost::asio;

constexpr std::string_view kPlainHttpBody = "Client sent an HTTP request to an HTTPS server.\n";
constexpr std::string_view kPlainHttpHead =
    "HTTP/1.1 400 Bad Request\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n"
    "Content-Length: 48\r\n"
    "\r\n";
static_assert(kPlainHttpBody.size() == 48);

}  // namespace

TlsTransport::TlsTransport(Socket socket, std::shared_ptr<net::ssl::context> context)
    : socket_(std::move(socket)), context_(std::move(context)), ssl_(SSL_new(context_->native_handle())) {
  error_code ignored;
  socket_.non_blocking(true, ignored);
  if (!ssl_) return;
  SSL_set_mode(ssl_.get(),
               SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (SSL_set_fd(ssl_.get(), socket_.native_handle()) != 1) ssl_.reset();
  if (ssl_) SSL_set_accept_state(ssl_.get());
}

TlsTransport::Step TlsTransport::Call(int result) {
  const int saved_errno = errno;
  if (result > 0) return Step::kDone;
  switch (SSL_get_error(ssl_.get(), result)) {
    case SSL_ERROR_WANT_READ:
      return Step::kWantRead;
    case SSL_ERROR_WANT_WRITE:
      return Step::kWantWrite;
    case SSL_ERROR_ZERO_RETURN:
      last_error_ = net::error::eof;  // the peer's closing alert
      break;
    case SSL_ERROR_SYSCALL:
      // The socket failed, or the peer closed it without a closing alert.
      last_error_ = saved_errno != 0 ? error_code(saved_errno, boost::system::system_category())
                                     : error_code(net::ssl::error::stream_truncated);
      break;
    default:
      if (const unsigned long e = ERR_get_error(); e != 0) {
        last_error_ = error_code(static_cast<int>(e), net::error::get_ssl_category());
      } else {
        last_error_ = net::ssl::error::unspecified_system_error;
      }
      break;
  }
  ERR_clear_error();
  return Step::kFailed;
}

void TlsTransport::ClearErrors() {
  ERR_clear_error();
  errno = 0;
}

TlsTransport::error_code TlsTransport::RefusePlainHttp() {
  if (!ssl_) return net::error::no_memory;
  const int fd = socket_.native_handle();
  unsigned char first = 0;
  // A TLS record begins with its type (22 for a handshake); a request with its method.
  if (::recv(fd, &first, 1, MSG_PEEK) != 1 || first < 'A' || first > 'Z') return {};
  // Take what the client has sent so far, so that closing does not reset the connection
  // under the reply.
  char scratch[4096];
  for (int i = 0; i < 16 && ::recv(fd, scratch, sizeof scratch, 0) > 0; ++i) {
  }
  std::string reply(kPlainHttpHead);
  reply += kPlainHttpBody;
  [[maybe_unused]] const ssize_t sent = ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  return make_error_code(boost::system::errc::protocol_error);
}

}  // namespace conntally::http
