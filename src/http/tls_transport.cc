#include "http/tls_transport.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <algorithm>
#include <cstring>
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

// OpenSSL's socket BIO writes with write(2), which raises SIGPIPE on a connection the peer
// has closed; this one sends with MSG_NOSIGNAL, as the plain transport's socket does. The
// descriptor is the BIO's number; the BIO never closes it.
int BioWrite(BIO* bio, const char* data, int size) {
  BIO_clear_retry_flags(bio);
  const ssize_t n = ::send(BIO_get_fd(bio, nullptr), data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(bio);
  return static_cast<int>(n);
}

int BioRead(BIO* bio, char* data, int size) {
  BIO_clear_retry_flags(bio);
  const ssize_t n = ::recv(BIO_get_fd(bio, nullptr), data, static_cast<std::size_t>(size), 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(bio);
  return static_cast<int>(n);
}

int BioPuts(BIO* bio, const char* text) { return BioWrite(bio, text, static_cast<int>(std::strlen(text))); }

long BioCtrl(BIO* bio, int command, long number, void* pointer) {
  switch (command) {
    case BIO_C_SET_FD:
      BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(*static_cast<int*>(pointer))));
      BIO_set_init(bio, 1);
      return 1;
    case BIO_C_GET_FD:
      if (!BIO_get_init(bio)) return -1;
      if (pointer != nullptr) *static_cast<int*>(pointer) = static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio)));
      return static_cast<long>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio)));
    case BIO_CTRL_FLUSH:
      return 1;
    default:
      (void)number;
      return 0;
  }
}

const BIO_METHOD* SocketMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "no-sigpipe socket");
    if (m == nullptr) return m;
    BIO_meth_set_write(m, BioWrite);
    BIO_meth_set_read(m, BioRead);
    BIO_meth_set_puts(m, BioPuts);
    BIO_meth_set_ctrl(m, BioCtrl);
    return m;
  }();
  return method;
}

}  // namespace

TlsTransport::TlsTransport(Socket socket, std::shared_ptr<net::ssl::context> context)
    : socket_(std::move(socket)), context_(std::move(context)), ssl_(SSL_new(context_->native_handle())) {
  error_code ignored;
  socket_.non_blocking(true, ignored);
  if (!ssl_) return;
  SSL_set_mode(ssl_.get(),
               SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  const BIO_METHOD* method = SocketMethod();
  BIO* bio = method != nullptr ? BIO_new(method) : nullptr;
  if (bio == nullptr) {
    ssl_.reset();
    return;
  }
  int fd = socket_.native_handle();
  BIO_ctrl(bio, BIO_C_SET_FD, 0, &fd);
  SSL_set_bio(ssl_.get(), bio, bio);  // the SSL owns the BIO from here
  SSL_set_accept_state(ssl_.get());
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
  // Take what the client has sent so far; the rest is drained until it closes, so that
  // closing does not reset the connection under the reply.
  DropReceived();
  std::string reply(kPlainHttpHead);
  reply += kPlainHttpBody;
  [[maybe_unused]] const ssize_t sent = ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  return make_error_code(boost::system::errc::protocol_error);
}

void TlsTransport::TakeRest(boost::beast::flat_buffer& buffer) {
  if (!ssl_ || !socket_.is_open()) return;
  const auto pending = static_cast<std::size_t>(std::max(SSL_pending(ssl_.get()), 0));
  if (pending == 0) return;
  buffer.max_size(std::max(buffer.max_size(), buffer.size() + pending));
  const auto space = buffer.prepare(pending);
  std::size_t n = 0;
  ClearErrors();
  // Decrypted already: this takes no bytes from the socket. A failure shows again on the
  // next read.
  if (SSL_read_ex(ssl_.get(), space.data(), space.size(), &n) > 0) buffer.commit(n);
  ERR_clear_error();
}

bool TlsTransport::Writable() {
  pollfd p{.fd = socket_.native_handle(), .events = POLLOUT, .revents = 0};
  return ::poll(&p, 1, 0) != 0;
}

std::ptrdiff_t TlsTransport::DropReceived() {
  const int fd = socket_.native_handle();
  char scratch[4096];
  std::ptrdiff_t dropped = 0;
  for (int i = 0; i < 16; ++i) {
    const ssize_t n = ::recv(fd, scratch, sizeof scratch, 0);
    if (n > 0) {
      dropped += n;
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return dropped > 0 ? dropped : -1;
    return dropped;  // the end, or an error: nothing more will come
  }
  return dropped;
}

}  // namespace conntally::http
