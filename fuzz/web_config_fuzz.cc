// Fuzz target: arbitrary bytes as a web configuration file, through parsing and decoding.
//
// Nothing may crash, hang, leak or read out of bounds; decoding is a function of its
// input; what it accepts holds only bcrypt hashes, header fields the server lets through
// and, with TLS, both file names.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.h"
#include "web/web_config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace conntally::web;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto a = DecodeWebConfig(text, "/etc/web");
  const auto b = DecodeWebConfig(text, "/etc/web");
  FUZZ_CHECK(a.has_value() == b.has_value());
  if (!a) {
    FUZZ_CHECK(a.error() == b.error());
    FUZZ_CHECK(!a.error().Text().empty());
    return 0;
  }
  FUZZ_CHECK(*a == *b);
  for (const auto& [user, hash] : a->users) FUZZ_CHECK(IsBcryptHash(hash) && user.find(':') == std::string_view::npos);
  for (const auto& [name, value] : a->headers) {
    FUZZ_CHECK(!name.empty() && value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos);
  }
  if (a->tls) FUZZ_CHECK(!a->tls->cert_file.empty() && !a->tls->key_file.empty());
  return 0;
}
