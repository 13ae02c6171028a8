// Listen addresses: the "host:port" text a server is told to listen on, turned into a TCP
// endpoint, and an endpoint written back the same way. No name is ever looked up.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "util/error.h"

namespace conntally::http {

// Parses "host:port": host a numeric IPv4 address, a bracketed IPv6 address ("[::1]:80")
// or empty (all IPv4 interfaces; "[::]" is every interface, IPv4 too where the kernel
// allows dual-stack sockets); port a decimal number, 0 for any free port. Errors read
// like "listen tcp 1.2.3:80: host \"1.2.3\" is not a numeric IP address (...)".
util::Result<boost::asio::ip::tcp::endpoint> ParseListenAddress(std::string_view address);

// "host:port", with the host in brackets when it is an IPv6 address: "[::1]:9669".
std::string JoinHostPort(std::string_view host, std::string_view port);

// "127.0.0.1:9669" or "[::1]:9669".
std::string EndpointText(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace conntally::http
