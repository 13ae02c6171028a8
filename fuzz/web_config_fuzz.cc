// Fuzz target: arbitrary bytes as a web configuration file, through parsing and decoding.
//
// Nothing may crash, hang, leak or read out of bounds; decoding is a function of its
// input; what it accepts holds only bcrypt hashes, the five security header fields with
// values free of control characters but tab, with TLS a certificate and a key (each from
// a file or inline, not both), allowed SANs only where certificates are verified, and a
// rate limit with a burst whenever it has an interval.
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
    FUZZ_CHECK(name == "Strict-Transport-Security" || name == "Content-Security-Policy" || name == "X-Frame-Options" ||
               name == "X-Content-Type-Options" || name == "X-XSS-Protection");
    for (char c : value) FUZZ_CHECK(c == '\t' || (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f));
  }
  if (const auto& tls = a->tls) {
    FUZZ_CHECK(tls->cert_file.empty() != tls->cert.empty());
    FUZZ_CHECK(tls->key_file.empty() != tls->key.empty());
    FUZZ_CHECK(tls->client_ca_file.empty() || tls->client_ca.empty());
    const bool verifies = tls->client_auth == ClientAuth::kVerifyClientCertIfGiven ||
                          tls->client_auth == ClientAuth::kRequireAndVerifyClientCert;
    FUZZ_CHECK(verifies || tls->client_allowed_sans.empty());
    FUZZ_CHECK((tls->client_ca_file.empty() && tls->client_ca.empty()) || tls->client_auth != ClientAuth::kNoClientCert);
  }
  FUZZ_CHECK(a->rate_limit.interval.count() >= 0);
  FUZZ_CHECK(a->rate_limit.interval.count() == 0 || a->rate_limit.burst >= 1);
  return 0;
}
