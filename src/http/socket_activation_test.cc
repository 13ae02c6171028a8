/*
 * Tests socket activation and a server's adoption of listening sockets. PassedDescriptorNames is
 * fed hand-built environments with a fixed pid and limit. ListeningTcpEndpoint is given real
 * sockets of several kinds, and TakePassedSockets gets real variables and sockets duplicated onto
 * free descriptor numbers. A Server adopts sockets by descriptor, serves them over real
 * connections and closes them at Shutdown. The helpers build, inspect and connect IPv4 sockets on
 * loopback addresses, and Environment sets the variables for one scope.
 */
#include "http/socket_activation.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "http/listen_address.h"
#include "http/server.h"

namespace conntally::http {
namespace {

using namespace std::chrono_literals;

// A TCP socket bound to `ip` port 0; listening unless told otherwise. -1 on failure.
int TcpSocket(const char* ip, bool listen = true) {
  // Port 0 lets the kernel pick a free port, which PortOf reads back. On a failed bind or listen
  // the socket is closed before -1 is returned.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  ::inet_pton(AF_INET, ip, &addr.sin_addr);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || (listen && ::listen(fd, 16) != 0)) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

std::uint16_t PortOf(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// Connects to ip:port; -1 when refused.
int Connect(const char* ip, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // A five-second receive timeout bounds every recv on this socket, so a server that never answers
  // fails the test instead of hanging it.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &addr.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The whole reply to one request that closes the connection; empty when refused.
std::string Fetch(const char* ip, std::uint16_t port) {
  const int fd = Connect(ip, port);
  if (fd < 0) return "";
  // Connection: close makes the server end the connection after its reply. That end makes recv
  // return 0, which stops the loop below, and MSG_NOSIGNAL turns a closed peer into a failed send
  // instead of a SIGPIPE.
  const std::string request = "GET /who HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  std::string reply;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return reply;
}

// `count` consecutive free descriptor numbers, from 100 up; -1 when none are found.
int FreeDescriptors(int count) {
  for (int first = 100; first < 1000; ++first) {
    bool free = true;
    // A number counts as free when F_GETFD fails on it, and every number from first to first +
    // count - 1 must be free.
    for (int fd = first; fd < first + count && free; ++fd) free = ::fcntl(fd, F_GETFD) < 0;
    if (free) return first;
  }
  return -1;
}

class Environment {
 public:
  // A null value leaves that variable unset, which is how a case goes without LISTEN_FDNAMES. The
  // destructor unsets all three whatever the test did.
  Environment(const char* pid, const char* fds, const char* names) {
    Set("LISTEN_PID", pid);
    Set("LISTEN_FDS", fds);
    Set("LISTEN_FDNAMES", names);
  }
  ~Environment() {
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
  }
  // True when none of the three variables is set, which TakePassedSockets must ensure after every
  // outcome.
  static bool Clean() {
    return std::getenv("LISTEN_PID") == nullptr && std::getenv("LISTEN_FDS") == nullptr &&
           std::getenv("LISTEN_FDNAMES") == nullptr;
  }

 private:
  static void Set(const char* name, const char* value) {
    if (value != nullptr) ::setenv(name, value, 1);
  }
};

TEST(PassedDescriptorNames, WhatTheEnvironmentSays) {
  using Names = std::vector<std::string>;
  constexpr long long kLimit = 1024;  // descriptors 3 to 1023 may be passed
  const struct {
    ActivationEnvironment env;
    Names names;
  } accepted[] = {
      {{"42", "1", std::nullopt}, {""}},
      {{"42", "2", "web:web"}, {"web", "web"}},
      {{"42", "2", "a"}, {"", ""}},  // names that do not match the count are left out
      {{"42", "3", "a::c"}, {"a", "", "c"}},
      {{"42", "1021", std::nullopt}, Names(1021)},
  };
  for (const auto& c : accepted) {
    // Every case passes 42 as this process's pid, so LISTEN_PID "42" matches and "7" does not.
    auto names = PassedDescriptorNames(c.env, 42, kLimit);
    ASSERT_TRUE(names.has_value()) << *c.env.listen_fds << ": " << names.error().Text();
    EXPECT_EQ(*names, c.names);
  }

  const struct {
    ActivationEnvironment env;
    std::string error;
  } refused[] = {
      {{}, "no sockets were passed (LISTEN_FDS is not set)"},
      {{"42", std::nullopt, "web"}, "no sockets were passed (LISTEN_FDS is not set)"},
      {{"42", "0", std::nullopt}, "no sockets were passed (LISTEN_FDS=0)"},
      {{"42", "", std::nullopt}, "LISTEN_FDS=\"\" is not a number of descriptors"},
      {{"42", "-1", std::nullopt}, "LISTEN_FDS=\"-1\" is not a number of descriptors"},
      {{"42", "2x", std::nullopt}, "LISTEN_FDS=\"2x\" is not a number of descriptors"},
      {{"42", "99999999999", std::nullopt}, "LISTEN_FDS=\"99999999999\" is not a number of descriptors"},
      {{std::nullopt, "1", std::nullopt},
       "LISTEN_PID is not set, so the sockets of LISTEN_FDS may belong to another process"},
      {{"0", "1", std::nullopt}, "LISTEN_PID=\"0\" is not a process id"},
      {{"pid", "1", std::nullopt}, "LISTEN_PID=\"pid\" is not a process id"},
      {{"7", "1", std::nullopt}, "the sockets were passed to process 7, not to this one (42)"},
      {{"42", "1022", std::nullopt},
       "LISTEN_FDS=1022 passes more descriptors than this process may have open (its limit is 1024)"},
      {{"42", "2147483644", std::nullopt},
       "LISTEN_FDS=2147483644 passes more descriptors than this process may have open (its limit is 1024)"},
  };
  // The refusals follow the checks in order: an unset count is reported even when names are set.
  // "99999999999" is above INT_MAX - 3 and fails to parse, while 2147483644, exactly INT_MAX - 3,
  // parses and is then refused by the limit of 1024.
  for (const auto& c : refused) {
    auto names = PassedDescriptorNames(c.env, 42, kLimit);
    ASSERT_FALSE(names.has_value()) << c.error;
    // Each error carries the prefix that Failure adds.
    EXPECT_EQ(names.error().Text(), "socket activation: " + c.error);
  }
}

TEST(ListeningTcpEndpoint, AcceptsOnlyListeningTcpSockets) {
  const int listening = TcpSocket("127.0.0.1");
  ASSERT_GE(listening, 0);
  // The description passed only appears in errors; on success the result is the socket's bound
  // address.
  auto endpoint = ListeningTcpEndpoint(listening, "descriptor 3");
  ASSERT_TRUE(endpoint.has_value()) << endpoint.error().Text();
  EXPECT_EQ(EndpointText(*endpoint), "127.0.0.1:" + std::to_string(PortOf(listening)));

  // The IPv6 case runs only when the host can create, bind and listen on an IPv6 socket. A zeroed
  // sockaddr_in6 is the wildcard address with port 0, which prints as "[::]:" and the port.
  const int v6 = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 any6{};
  any6.sin6_family = AF_INET6;
  if (v6 >= 0 && ::bind(v6, reinterpret_cast<sockaddr*>(&any6), sizeof any6) == 0 && ::listen(v6, 4) == 0) {
    auto six = ListeningTcpEndpoint(v6, "descriptor 4");
    ASSERT_TRUE(six.has_value()) << six.error().Text();
    EXPECT_TRUE(EndpointText(*six).starts_with("[::]:")) << EndpointText(*six);
  }
  if (v6 >= 0) ::close(v6);

  // Each descriptor below fails a different check: bound is TCP but not listening, and client is a
  // connected TCP socket. udp has the wrong type and protocol, unix_stream listens but is not IP,
  // the pipe is not a socket, and closed has nothing open under it.
  const int bound = TcpSocket("127.0.0.1", /*listen=*/false);
  const int client = Connect("127.0.0.1", PortOf(listening));
  const int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
  const int unix_stream = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un unix_addr{};
  unix_addr.sun_family = AF_UNIX;  // an abstract address: nothing on disk
  const std::string unix_name = "\0conn-tally-activation-test-" + std::to_string(::getpid());
  std::copy(unix_name.begin(), unix_name.end(), unix_addr.sun_path);
  ASSERT_EQ(::bind(unix_stream, reinterpret_cast<sockaddr*>(&unix_addr),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + unix_name.size())),
            0);
  ASSERT_EQ(::listen(unix_stream, 4), 0);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // Nothing is open under this number, so it is left out of the closing loop at the end.
  const int closed = FreeDescriptors(1);
  ASSERT_GE(closed, 0);

  const struct {
    int fd;
    std::string error;
  } refused[] = {
      {bound, "is a TCP socket that is not listening, not a listening TCP socket"},
      {client, "is a TCP socket that is not listening, not a listening TCP socket"},
      {udp, "is an IPv4 UDP socket, not a listening TCP socket"},
      {unix_stream, "is a Unix socket, not a listening TCP socket"},
      {pipe_fds[0], "is not a socket"},
      {closed, "is not open"},
  };
  for (const auto& c : refused) {
    // A -1 here means that case's setup failed, not the check under test.
    ASSERT_NE(c.fd, -1) << c.error;
    auto result = ListeningTcpEndpoint(c.fd, "descriptor 5 (\"web\")");
    ASSERT_FALSE(result.has_value()) << c.error;
    EXPECT_EQ(result.error().Text(), "socket activation: descriptor 5 (\"web\") " + c.error);
  }
  for (int fd : {listening, bound, client, udp, unix_stream, pipe_fds[0], pipe_fds[1]}) ::close(fd);
}

// The descriptors passed are checked in order, taken with their names, and left
// close-on-exec; the variables are gone afterwards, whatever the outcome.
TEST(TakePassedSockets, TakesListeningSocketsAndClearsTheEnvironment) {
  // Two consecutive free numbers, so the two sockets can be duplicated to where
  // TakePassedSockets(first) looks for them, just as the protocol places them from 3 on.
  const int first = FreeDescriptors(2);
  ASSERT_GE(first, 0);
  const int a = TcpSocket("127.0.0.1");
  const int b = TcpSocket("127.0.0.1");
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  ASSERT_EQ(::dup2(a, first), first);
  ASSERT_EQ(::dup2(b, first + 1), first + 1);
  const std::string pid = std::to_string(::getpid());
  {
    Environment env(pid.c_str(), "2", "web:metrics");
    auto taken = TakePassedSockets(first);
    ASSERT_TRUE(taken.has_value()) << taken.error().Text();
    // This is checked inside the scope, before Environment's destructor would unset the variables
    // anyway.
    EXPECT_TRUE(Environment::Clean());
    ASSERT_EQ(taken->size(), 2u);
    EXPECT_EQ((*taken)[0].fd, first);
    EXPECT_EQ((*taken)[0].name, "web");
    EXPECT_EQ((*taken)[0].endpoint.port(), PortOf(a));
    EXPECT_EQ((*taken)[1].fd, first + 1);
    EXPECT_EQ((*taken)[1].name, "metrics");
    EXPECT_EQ((*taken)[1].endpoint.port(), PortOf(b));
    // The flag is checked on the numbers that were taken. Descriptor flags belong to each
    // descriptor, so a and b are not affected.
    for (int fd : {first, first + 1}) EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << fd;
  }
  ::close(first + 1);  // now the second is not open
  {
    // With first + 1 closed, the first descriptor passes and the second fails, so the error names
    // first + 1.
    Environment env(pid.c_str(), "2", nullptr);
    auto taken = TakePassedSockets(first);
    ASSERT_FALSE(taken.has_value());
    EXPECT_EQ(taken.error().Text(), "socket activation: descriptor " + std::to_string(first + 1) + " is not open");
    EXPECT_TRUE(Environment::Clean());
  }
  {
    // The pid check fails before any descriptor is looked at, and the variables must still be
    // gone.
    Environment env("1", "1", nullptr);
    auto taken = TakePassedSockets(first);
    ASSERT_FALSE(taken.has_value());
    EXPECT_EQ(taken.error().Text(), "socket activation: the sockets were passed to process 1, not to this one (" +
                                        pid + ")");
    EXPECT_TRUE(Environment::Clean());
  }
  // first + 1 was closed above; closing first and the originals releases both listening sockets.
  for (int fd : {first, a, b}) ::close(fd);
}

// A server serves every socket it adopts, beside the one it binds, and closes them all at
// shutdown.
TEST(ServerAdopt, ServesAdoptedSocketsAndClosesThem) {
  Router router;
  ASSERT_TRUE(router.Handle("/who", [](const Request&) {
    Response r;
    r.body = "here";
    return r;
  }));
  Server server(std::move(router));
  const int first = TcpSocket("127.0.0.1");
  const int second = TcpSocket("127.0.0.2");
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  const std::uint16_t first_port = PortOf(first);
  const std::uint16_t second_port = PortOf(second);
  // Adopt returns the adopted socket's local address.
  auto adopted = server.Adopt(first);
  ASSERT_TRUE(adopted.has_value()) << adopted.error().Text();
  EXPECT_EQ(EndpointText(*adopted), "127.0.0.1:" + std::to_string(first_port));
  ASSERT_TRUE(server.Adopt(second).has_value());
  ASSERT_TRUE(server.Listen("127.0.0.1:0"));
  EXPECT_EQ(server.Port(), first_port);  // the first socket's

  // Only a socket can be adopted; the descriptor is closed all the same.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // The pipe's read end is refused at getsockname, so only its write end is left for the test to
  // close.
  auto refused = server.Adopt(pipe_fds[0]);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "listen tcp descriptor " + std::to_string(pipe_fds[0]) +
                                        ": getsockname: Socket operation on non-socket");
  ::close(pipe_fds[1]);

  util::Status served;
  // Serve blocks until Shutdown, so it runs on its own thread and its status is read only after
  // the join.
  std::thread serving([&] { served = server.Serve(); });
  // Each loopback address reaches a different adopted socket, so each Fetch shows that socket is
  // served.
  for (const auto& [ip, port] : {std::pair{"127.0.0.1", first_port}, std::pair{"127.0.0.2", second_port}}) {
    const std::string reply = Fetch(ip, port);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << ip << ": " << reply;
    EXPECT_TRUE(reply.ends_with("\r\n\r\nhere")) << reply;
  }
  // Both fetches have been answered by now, so Serve is running and a further Adopt is refused.
  const int late = TcpSocket("127.0.0.1");
  auto after_serve = server.Adopt(late);
  ASSERT_FALSE(after_serve.has_value());
  EXPECT_EQ(after_serve.error().Text(), "http: Adopt called after Serve");

  // Shutdown with one second to spare ends Serve, which lets the join below return.
  EXPECT_EQ(server.Shutdown(std::chrono::steady_clock::now() + 1s), ShutdownResult::kCompleted);
  serving.join();
  EXPECT_TRUE(served.has_value());
  // Connect returns -1 only when refused, so these show that nothing listens on the adopted
  // sockets' ports any more.
  EXPECT_EQ(Connect("127.0.0.1", first_port), -1);  // no one holds the sockets any more
  EXPECT_EQ(Connect("127.0.0.2", second_port), -1);
}

}  // namespace
}  // namespace conntally::http
