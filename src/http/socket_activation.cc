/*
 * Checks the activation variables and turns the descriptors they name into listening TCP sockets.
 * TakePassedSockets copies and unsets the three variables, bounds the count by the open-file
 * limit, and lets PassedDescriptorNames check the count, the pid and the names. It then runs
 * ListeningTcpEndpoint on each descriptor in order and stops at the first that fails. Only when
 * every descriptor has passed are they all marked close-on-exec. Every error goes through Failure
 * and so starts with kPrefix.
 */
#include "http/socket_activation.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace conntally::http {
namespace {

using tcp = boost::asio::ip::tcp;

constexpr std::string_view kPrefix = "socket activation: ";

util::Error Failure(std::string_view text) { return util::Error(fmt::format("{}{}", kPrefix, text)); }

// A decimal count or process id: digits only, at most `max`.
std::optional<long long> ParseDecimal(std::string_view text, long long max) {
  // At most 18 digits keeps value * 10 + digit below LLONG_MAX, so the loop cannot overflow; an
  // empty string, a sign or any other non-digit is refused.
  if (text.empty() || text.size() > 18) return std::nullopt;
  long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > max) return std::nullopt;
  return value;
}

std::optional<std::string> Get(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// What a socket that is not a listening TCP socket is, for the error.
std::string Kind(int domain, int type, int protocol) {
  const char* family = domain == AF_INET ? "IPv4" : domain == AF_INET6 ? "IPv6" : nullptr;
  if (domain == AF_UNIX) {
    return type == SOCK_DGRAM ? "a Unix datagram socket" : "a Unix socket";
  }
  if (family != nullptr && type == SOCK_DGRAM && protocol == IPPROTO_UDP) {
    return fmt::format("an {} UDP socket", family);
  }
  // Only a TCP socket that failed the listening check reaches here, since ListeningTcpEndpoint
  // accepts a listening one before calling Kind.
  if (family != nullptr && type == SOCK_STREAM && protocol == IPPROTO_TCP) {
    return "a TCP socket that is not listening";
  }
  return fmt::format("a socket of family {}, type {}, protocol {}", domain, type, protocol);
}

}  // namespace

util::Result<std::vector<std::string>> PassedDescriptorNames(const ActivationEnvironment& env, pid_t self,
                                                             long long descriptor_limit) {
  if (!env.listen_fds) return std::unexpected(Failure("no sockets were passed (LISTEN_FDS is not set)"));
  // The bound INT_MAX - 3 keeps the last descriptor, 3 + count - 1, within int. The count is
  // checked before LISTEN_PID, so an unset count is reported even when the pid is missing as well.
  const std::optional<long long> count = ParseDecimal(*env.listen_fds, INT_MAX - kFirstPassedDescriptor);
  if (!count) {
    return std::unexpected(Failure(fmt::format("LISTEN_FDS=\"{}\" is not a number of descriptors", *env.listen_fds)));
  }
  if (*count == 0) return std::unexpected(Failure("no sockets were passed (LISTEN_FDS=0)"));
  if (!env.listen_pid) {
    return std::unexpected(
        Failure("LISTEN_PID is not set, so the sockets of LISTEN_FDS may belong to another process"));
  }
  const std::optional<long long> pid = ParseDecimal(*env.listen_pid, LLONG_MAX / 10);
  if (!pid || *pid == 0) {
    return std::unexpected(Failure(fmt::format("LISTEN_PID=\"{}\" is not a process id", *env.listen_pid)));
  }
  if (*pid != self) {
    return std::unexpected(
        Failure(fmt::format("the sockets were passed to process {}, not to this one ({})", *pid, self)));
  }
  // With a limit of 1024, descriptors 3 to 1023 fit: a count of 1021 passes and 1022 is refused.
  // The vector below is built only after this check.
  if (*count > descriptor_limit - kFirstPassedDescriptor) {
    return std::unexpected(Failure(fmt::format(
        "LISTEN_FDS={} passes more descriptors than this process may have open (its limit is {})", *count,
        descriptor_limit)));
  }
  std::vector<std::string> names(static_cast<std::size_t>(*count));
  if (env.listen_fdnames) {
    std::vector<std::string> given;
    std::string_view rest = *env.listen_fdnames;
    // Splits on every colon and keeps empty segments: "a::c" gives a, an empty name and c, and an
    // empty LISTEN_FDNAMES gives one empty name.
    for (;;) {
      const std::size_t colon = rest.find(':');
      given.emplace_back(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
    // A list whose length differs from the count is dropped whole: "a" with a count of 2 leaves
    // two empty names.
    if (given.size() == names.size()) names = std::move(given);
  }
  return names;
}

util::Result<tcp::endpoint> ListeningTcpEndpoint(int fd, std::string_view what) {
  const auto fail = [what](std::string_view why) { return std::unexpected(Failure(fmt::format("{} {}", what, why))); };
  // F_GETFD fails only when nothing is open under that number, which keeps "not open" apart from
  // "not a socket".
  if (::fcntl(fd, F_GETFD) < 0) return fail("is not open");
  int domain = 0;
  int type = 0;
  int protocol = 0;
  int listening = 0;
  socklen_t len = sizeof(int);
  if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0) {
    // ENOTSOCK is how SO_DOMAIN reports an open descriptor that is not a socket, such as a pipe.
    if (errno == ENOTSOCK) return fail("is not a socket");
    return fail(fmt::format("cannot be read: {}", std::strerror(errno)));
  }
  len = sizeof(int);
  ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len);
  len = sizeof(int);
  ::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &len);
  len = sizeof(int);
  ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len);
  const bool tcp_socket = (domain == AF_INET || domain == AF_INET6) && type == SOCK_STREAM && protocol == IPPROTO_TCP;
  if (!tcp_socket || listening == 0) {
    return fail(fmt::format("is {}, not a listening TCP socket", Kind(domain, type, protocol)));
  }
  tcp::endpoint endpoint;
  // The endpoint's storage fits IPv4 or IPv6. getsockname writes the real address length into
  // size, and resize trims the endpoint to it.
  socklen_t size = static_cast<socklen_t>(endpoint.capacity());
  if (::getsockname(fd, endpoint.data(), &size) != 0) {
    return fail(fmt::format("has no local address: {}", std::strerror(errno)));
  }
  endpoint.resize(size);
  return endpoint;
}

util::Result<std::vector<PassedSocket>> TakePassedSockets(int first_fd) {
  const ActivationEnvironment env{
      .listen_pid = Get("LISTEN_PID"), .listen_fds = Get("LISTEN_FDS"), .listen_fdnames = Get("LISTEN_FDNAMES")};
  // Gone before anything else can fail: nothing started later inherits them.
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  // Descriptors from 3 on, each below the open-file limit: a count past it cannot be
  // real, whatever the variable says.
  rlimit limit{};
  long long descriptor_limit = INT_MAX;
  // When the limit cannot be read, is unlimited or is at least INT_MAX, it stays INT_MAX, and the
  // count is then bounded only as ParseDecimal already bounds it.
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < INT_MAX) {
    descriptor_limit = static_cast<long long>(limit.rlim_cur);
  }
  auto names = PassedDescriptorNames(env, ::getpid(), descriptor_limit);
  if (!names) return std::unexpected(names.error());
  std::vector<PassedSocket> sockets;
  for (std::size_t i = 0; i < names->size(); ++i) {
    // The i-th name belongs to descriptor first_fd + i. what is the wording used in errors, such
    // as "descriptor 5" or "descriptor 5 ("web")".
    const int fd = first_fd + static_cast<int>(i);
    const std::string& name = (*names)[i];
    const std::string what =
        name.empty() ? fmt::format("descriptor {}", fd) : fmt::format("descriptor {} (\"{}\")", fd, name);
    auto endpoint = ListeningTcpEndpoint(fd, what);
    if (!endpoint) return std::unexpected(endpoint.error());
    sockets.push_back(PassedSocket{.fd = fd, .endpoint = *endpoint, .name = name});
  }
  // This loop runs only after every descriptor has been checked, so a failure part-way leaves the
  // flags of all of them unchanged; a descriptor whose flags cannot be read is skipped.
  for (const PassedSocket& socket : sockets) {
    const int flags = ::fcntl(socket.fd, F_GETFD);
    if (flags >= 0) ::fcntl(socket.fd, F_SETFD, flags | FD_CLOEXEC);
  }
  return sockets;
}

}  // namespace conntally::http
