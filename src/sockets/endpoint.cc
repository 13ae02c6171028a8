/*
 * Writes endpoint and address text into caller buffers without allocating: a port in decimal, a
 * 4-byte or IPv4-mapped address as a dotted quad, and any other address in RFC 5952 form.
 * PutAddress picks the form, Format appends ':' and the port, and Text and AddressText copy the
 * result from a stack buffer of kMaxEndpointText bytes into a string.
 */
#include "sockets/endpoint.h"

#include <array>

namespace conntally::sockets {
namespace {

// Writes v (0..65535) in decimal without leading zeros; returns the end.
char* PutDecimal(char* out, unsigned v) {
  char digits[5];
  int n = 0;
  // A do/while writes one digit even for zero; digits come out lowest first and are reversed
  // below, so 443 gives 3, 4, 4 and then "443".
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) *out++ = digits[--n];
  return out;
}

char* PutDottedQuad(char* out, std::uint32_t v4) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    out = PutDecimal(out, (v4 >> shift) & 0xff);
    if (shift != 0) *out++ = '.';
  }
  return out;
}

char* PutHexGroup(char* out, unsigned group) {
  static constexpr char kDigits[] = "0123456789abcdef";
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    const unsigned d = (group >> shift) & 0xf;
    // Leading zero nibbles are skipped, but the last nibble is always written, so a zero group
    // prints "0" and 0x0db8 prints "db8".
    if (d != 0 || started || shift == 0) {
      *out++ = kDigits[d];
      started = true;
    }
  }
  return out;
}

// RFC 5952 text of a 16-byte address.
char* PutIPv6(char* out, const IpAddress& address) {
  std::array<unsigned, 8> groups;
  for (int i = 0; i < 8; ++i) groups[i] = unsigned{address.bytes[2 * i]} << 8 | address.bytes[2 * i + 1];

  // The longest run of zero groups; the first wins a tie, and a single group is no run.
  int best_start = -1;
  int best_len = 1;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // The compare is strictly greater, so for 2001:db8:0:0:1:0:0:1 the run at group 2 of length 2
    // keeps its place against the later run of equal length.
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }

  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      *out++ = ':';
      *out++ = ':';
      i += best_len - 1;
      continue;
    }
    // No ':' is written right after "::"; for 1:: this yields "1::", and Format then adds ":1" for
    // port 1, giving "1:::1".
    if (i != 0 && i != best_start + best_len) *out++ = ':';
    out = PutHexGroup(out, groups[i]);
  }
  return out;
}

char* PutAddress(char* out, const IpAddress& address) {
  if (address.IsV4() || address.IsV4Mapped()) return PutDottedQuad(out, address.V4Value());
  return PutIPv6(out, address);
}

}  // namespace

Endpoint Endpoint::V4(std::uint32_t v4, std::uint16_t port) {
  Endpoint e;
  e.address.size = 4;
  e.address.bytes[0] = static_cast<std::uint8_t>(v4 >> 24);
  e.address.bytes[1] = static_cast<std::uint8_t>(v4 >> 16);
  e.address.bytes[2] = static_cast<std::uint8_t>(v4 >> 8);
  e.address.bytes[3] = static_cast<std::uint8_t>(v4);
  e.port = port;
  return e;
}

std::size_t Endpoint::Format(char* out) const {
  char* end = PutAddress(out, address);
  *end++ = ':';
  end = PutDecimal(end, port);
  return static_cast<std::size_t>(end - out);
}

std::string Endpoint::Text() const {
  char text[kMaxEndpointText];
  return std::string(text, Format(text));
}

std::string AddressText(const IpAddress& address) {
  char text[kMaxEndpointText];
  return std::string(text, static_cast<std::size_t>(PutAddress(text, address) - text));
}

}  // namespace conntally::sockets
