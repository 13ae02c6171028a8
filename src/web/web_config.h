// Web configuration: the file an operator writes to put TLS and basic authentication in
// front of an HTTP endpoint, in the format the monitoring ecosystem's exporters share.
//
//   tls_server_config:            # absent: plain HTTP
//     cert_file: server.crt       # both required; PEM; relative names are relative to the
//     key_file: server.key        # directory of the web configuration file
//     client_auth_type: RequireAndVerifyClientCert
//     client_ca_file: ca.crt
//     min_version: TLS12          # TLS10 TLS11 TLS12 TLS13; default TLS12
//     max_version: TLS13
//     cipher_suites: [TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256]   # IANA names, TLS 1.2 only
//     curve_preferences: [X25519, CurveP256]
//     prefer_server_cipher_suites: true
//   basic_auth_users:             # user name: bcrypt hash ($2a$, $2b$ or $2y$)
//     prometheus: $2b$10$...
//   http_server_config:
//     headers:                    # added to every reply
//       Strict-Transport-Security: max-age=31536000
//
// Keys other than these are errors, as are values of the wrong kind, unknown names of
// versions, client-authentication types and curves, hashes that are not bcrypt, and
// header fields the HTTP server frames itself (Content-Length and the like). Errors read
// "line 3: unknown key \"cert\" in tls_server_config". Checking the certificate, key and
// cipher names against OpenSSL is tls_context.h's work.
//
// Pure functions of their input; safe from any thread.
#pragma once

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
  std::string cert_file;  // paths as resolved against the configuration file's directory
  std::string key_file;
  ClientAuth client_auth = ClientAuth::kNoClientCert;
  std::string client_ca_file;  // empty: none
  TlsVersion min_version = TlsVersion::kTls12;
  std::optional<TlsVersion> max_version;  // none: the highest the library speaks
  std::vector<std::string> cipher_suites;  // IANA names; empty: the library's defaults
  std::vector<std::string> curve_preferences;  // "CurveP256", "CurveP384", "CurveP521", "X25519"
  bool prefer_server_cipher_suites = true;

  friend bool operator==(const TlsServerConfig&, const TlsServerConfig&) = default;
};

struct WebConfig {
  std::optional<TlsServerConfig> tls;
  std::vector<std::pair<std::string, std::string>> users;    // name and hash, sorted by name
  std::vector<std::pair<std::string, std::string>> headers;  // in the file's order

  friend bool operator==(const WebConfig&, const WebConfig&) = default;
};

// Decodes the file's text; relative file names are joined to `base_dir` (empty: kept).
util::Result<WebConfig> DecodeWebConfig(std::string_view text, std::string_view base_dir);

// Whether `hash` has the form of a bcrypt hash: "$2a$", "$2b$" or "$2y$", a two-digit
// cost from 04 to 31, "$" and 53 characters of the bcrypt alphabet.
bool IsBcryptHash(std::string_view hash);

// The directory part of a path, for DecodeWebConfig's base ("" for a bare name).
std::string DirectoryOf(std::string_view path);

}  // namespace conntally::web
