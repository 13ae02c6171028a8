// Socket activation: listening sockets handed over by the service manager that started
// the process, served in place of sockets the process binds itself.
//
// The protocol: the manager passes the sockets as the descriptors from 3 on and says so in
// the environment: LISTEN_FDS is how many, LISTEN_PID the process they are meant for (a
// child that inherits the environment must not take them too), and LISTEN_FDNAMES,
// optionally, their names separated by ":". TakePassedSockets reads these variables,
// removes them from the environment, and accepts the descriptors only when every one is a
// listening TCP socket (IPv4 or IPv6).
//
// TakePassedSockets changes the environment: call it once, on the start-up path.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "util/error.h"

namespace conntally::http {

inline constexpr int kFirstPassedDescriptor = 3;

// The activation variables as found in the environment; unset ones are empty optionals.
struct ActivationEnvironment {
  std::optional<std::string> listen_pid;
  std::optional<std::string> listen_fds;
  std::optional<std::string> listen_fdnames;
};

// What the variables say was passed to process `self`: one name per descriptor (all
// empty when LISTEN_FDNAMES is absent or does not name each one). Passing nothing,
// passing to another process, or passing more descriptors than fit below
// `descriptor_limit` (the process's open-file limit) is an error, worded for an operator;
// nothing is allocated for a count that does not fit.
util::Result<std::vector<std::string>> PassedDescriptorNames(const ActivationEnvironment& env, pid_t self,
                                                             long long descriptor_limit);

// The local address of `fd` when it is a listening TCP socket; otherwise an error naming
// `what` ("descriptor 3") and what the descriptor is instead.
util::Result<boost::asio::ip::tcp::endpoint> ListeningTcpEndpoint(int fd, std::string_view what);

struct PassedSocket {
  int fd = -1;  // the caller owns it (close-on-exec is set)
  boost::asio::ip::tcp::endpoint endpoint;
  std::string name;  // from LISTEN_FDNAMES; may be empty
};

// Reads and removes the activation variables, then checks the descriptors passed,
// `first_fd` onwards (3 in the protocol; tests pass others). Errors read like
// "socket activation: no sockets were passed (LISTEN_FDS is not set)". The variables are
// removed whatever the outcome; descriptors are never closed here.
util::Result<std::vector<PassedSocket>> TakePassedSockets(int first_fd = kFirstPassedDescriptor);

}  // namespace conntally::http
