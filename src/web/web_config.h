// Web configuration: the file an operator writes to put TLS and basic authentication in
// front of an HTTP endpoint, in the format the monitoring ecosystem's exporters share.
//
//   tls_server_config:            # absent: plain HTTP
//     cert_file: server.crt       # both required; PEM; relative names are relative to the
//     key_file: server.key        # directory of the web configuration file; `cert`, `key`
//                                 # and `client_ca` give the PEM text in place of a file
//     client_auth_type: RequireAndVerifyClientCert   # RequireClientCert: RequireAnyClientCert
//     client_ca_file: ca.crt      # with any type but NoClientCert; the verifying types
//                                 # without it verify against the system's trust store
//     client_allowed_sans: [scraper.example]   # verifying types only
//     min_version: TLS12          # TLS10 TLS11 TLS12 TLS13; default TLS12
//     max_version: TLS13
//     cipher_suites: [TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256]   # IANA names
//     curve_preferences: [X25519, CurveP256]
//     prefer_server_cipher_suites: true
//   basic_auth_users:             # user name: bcrypt hash ($2a$, $2b$ or $2y$)
//     prometheus: $2b$10$...
//   http_server_config:
//     http2: true                 # accepted; this server speaks HTTP/1.1
//     headers:                    # the five security headers only
//       Strict-Transport-Security: max-age=31536000
//   rate_limit:                   # a token bucket over all requests; interval 0: off
//     interval: 100ms
//     burst: 10
//
// Keys other than these are errors, as are values of the wrong kind, unknown names of
// versions, client-authentication types and curves, hashes that are not bcrypt, a file
// and its inline form together, and header names other than Strict-Transport-Security,
// Content-Security-Policy, X-Frame-Options (deny, sameorigin), X-Content-Type-Options
// (nosniff) and X-XSS-Protection, or values holding a control character other than tab,
// and a client CA with client_auth_type NoClientCert (given or by default).
// Errors read "line 3: unknown key \"cert\" in tls_server_config". Checking the
// certificate, key and cipher names against OpenSSL is tls_context.h's work.
//
// Pure functions of their input; safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"

namespace conntally::web {

enum class ClientAuth {
  kNoClientCert,
  kRequestClientCert,
  kRequireAnyClientCert,
  kVerifyClientCertIfGiven,
  kRequireAndVerifyClientCert,
};

enum class TlsVersion { kTls10, kTls11, kTls12, kTls13 };

struct TlsServerConfig {
  // Each of the three PEM inputs comes from a file (its path as resolved against the
  // configuration file's directory) or inline; at most one of the two is set.
  std::string cert_file;
  std::string key_file;
  std::string cert;
  std::string key;
  ClientAuth client_auth = ClientAuth::kNoClientCert;
  std::string client_ca_file;  // both empty: none
  std::string client_ca;
  std::vector<std::string> client_allowed_sans;  // empty: any certificate the CA signed
  TlsVersion min_version = TlsVersion::kTls12;
  std::optional<TlsVersion> max_version;  // none: the highest the library speaks
  std::vector<std::string> cipher_suites;  // IANA names; empty: ECDHE with AEAD for TLS 1.2
  std::vector<std::string> curve_preferences;  // "CurveP256", "CurveP384", "CurveP521", "X25519"
  bool prefer_server_cipher_suites = true;

  friend bool operator==(const TlsServerConfig&, const TlsServerConfig&) = default;
};

struct RateLimitConfig {
  std::chrono::nanoseconds interval{0};  // between two tokens; zero: no limit
  std::int64_t burst = 0;                // the bucket's size, at least 1 when interval is set

  friend bool operator==(const RateLimitConfig&, const RateLimitConfig&) = default;
};

struct WebConfig {
  std::optional<TlsServerConfig> tls;
  std::vector<std::pair<std::string, std::string>> users;    // name and hash, sorted by name
  std::vector<std::pair<std::string, std::string>> headers;  // in the file's order
  bool http2 = false;
  RateLimitConfig rate_limit;

  friend bool operator==(const WebConfig&, const WebConfig&) = default;
};

// Decodes the file's text; relative file names are joined to `base_dir` (empty: kept).
util::Result<WebConfig> DecodeWebConfig(std::string_view text, std::string_view base_dir);

// Whether `hash` has the form of a bcrypt hash: "$2a$", "$2b$" or "$2y$", a two-digit
// cost from 04 to 31, "$" and 53 characters of the bcrypt alphabet.
bool IsBcryptHash(std::string_view hash);

// The cost of a bcrypt hash (IsBcryptHash holds).
int BcryptCost(std::string_view hash);

// The directory part of a path, for DecodeWebConfig's base ("" for a bare name).
std::string DirectoryOf(std::string_view path);

}  // namespace conntally::web
