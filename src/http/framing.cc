/*
 * Validates Host values by hand, using inet_pton for IPv6 literals. Folds a request's
 * Transfer-Encoding, Content-Length and Host fields into the flags that RequestFraming::Check
 * turns into a verdict. Field must see every header field before Check is called, since its flags
 * only accumulate.
 */
#include "http/framing.h"

#include <arpa/inet.h>

#include <algorithm>
#include <string>

#include "http/message.h"

namespace conntally::http {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsUnreserved(char c) { return IsAlpha(c) || IsDigit(c) || std::string_view("-._~").find(c) != std::string_view::npos; }
bool IsSubDelim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }

std::string_view TrimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool ValidRegName(std::string_view name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '%') {
      // A '%' needs two hex digits after it: for "%4" the size is 2, so i + 2 = 2 is out of range
      // and it fails. The empty name passes.
      if (i + 2 >= name.size() || !IsHex(name[i + 1]) || !IsHex(name[i + 2])) return false;
      i += 2;
    } else if (!IsUnreserved(c) && !IsSubDelim(c)) {
      return false;
    }
  }
  return true;
}

// What sits between the brackets of an IP-literal.
bool ValidIpLiteral(std::string_view inside) {
  if (!inside.empty() && (inside.front() == 'v' || inside.front() == 'V')) {
    // IPvFuture: "v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" )
    const std::size_t dot = inside.find('.');
    // dot < 2 refuses "v.x", which has no hex digit after the 'v'; dot + 1 == size refuses a
    // literal with nothing after its dot.
    if (dot == std::string_view::npos || dot < 2 || dot + 1 == inside.size()) return false;
    if (!std::all_of(inside.begin() + 1, inside.begin() + static_cast<std::ptrdiff_t>(dot), IsHex)) return false;
    return std::all_of(inside.begin() + static_cast<std::ptrdiff_t>(dot) + 1, inside.end(),
                       [](char c) { return IsUnreserved(c) || IsSubDelim(c) || c == ':'; });
  }
  // inet_pton reads up to a NUL byte: every byte must be one an IPv6 address can hold.
  if (inside.size() > 45 || !std::all_of(inside.begin(), inside.end(), [](char c) { return IsHex(c) || c == ':' || c == '.'; })) {
    // The byte filter also refuses '%', so a zone id such as "fe80::1%25eth0" never reaches
    // inet_pton.
    return false;
  }
  // The copy gives inet_pton the NUL-terminated text it reads.
  const std::string text(inside);
  unsigned char address[16];
  return inet_pton(AF_INET6, text.c_str(), address) == 1;
}

}  // namespace

bool ValidHost(std::string_view value) {
  std::string_view host = value;
  std::string_view rest;
  if (host.starts_with('[')) {
    const std::size_t close = host.find(']');
    // Only the first ']' closes the literal; whatever follows must be a port.
    if (close == std::string_view::npos || !ValidIpLiteral(host.substr(1, close - 1))) return false;
    rest = host.substr(close + 1);
  } else {
    const std::size_t colon = host.find(':');
    if (colon != std::string_view::npos) {
      // The first colon starts the port, so "a:1:2" leaves ":1:2", which then fails on its second
      // colon.
      rest = host.substr(colon);
      host = host.substr(0, colon);
    }
    if (!ValidRegName(host)) return false;
  }
  if (rest.empty()) return true;
  if (rest.front() != ':') return false;
  // Only digits are checked, with no range check. A lone ":" passes, so "a:" is valid.
  return std::all_of(rest.begin() + 1, rest.end(), IsDigit);
}

void RequestFraming::Field(std::string_view name, std::string_view value) {
  if (EqualsIgnoreCase(name, "Transfer-Encoding")) {
    // Set even for an empty value, which names no coding and so fails Check.
    transfer_encoding_ = true;
    // A comma-separated list of codings, each maybe with parameters; empty elements do
    // not count.
    while (!value.empty()) {
      const std::size_t comma = value.find(',');
      std::string_view element = TrimOws(value.substr(0, comma));
      value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
      element = TrimOws(element.substr(0, element.find(';')));
      if (element.empty()) continue;
      // Fields continue one list: "gzip" then "chunked" in two fields ends chunked. For "chunked,
      // identity", the first element sets final_chunked_ and the second sets chunked_not_last_;
      // "chunked, chunked" does the same.
      if (final_chunked_) chunked_not_last_ = true;
      final_chunked_ = EqualsIgnoreCase(element, "chunked");
    }
  } else if (EqualsIgnoreCase(name, "Content-Length")) {
    content_length_ = true;
  } else if (EqualsIgnoreCase(name, "Host")) {
    ++hosts_;
    // One invalid Host marks the request for good, and the count catches a second field even when
    // both are valid.
    if (!ValidHost(value)) host_valid_ = false;
  }
}

RequestFraming::Verdict RequestFraming::Check(int version, bool body_chunked) const {
  // Framing is judged before Host, so a request failing both gets kBadFraming.
  if (transfer_encoding_ && (!final_chunked_ || chunked_not_last_ || !body_chunked)) return Verdict::kBadFraming;
  if (!transfer_encoding_ && body_chunked) return Verdict::kBadFraming;
  // An HTTP/1.0 request may come without Host.
  if (hosts_ > 1 || !host_valid_ || (version == 11 && hosts_ == 0)) return Verdict::kBadHost;
  return Verdict::kOk;
}

}  // namespace conntally::http
