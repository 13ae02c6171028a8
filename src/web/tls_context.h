// TLS context: the OpenSSL server settings a tls_server_config asks for, built from the
// PEM texts of its certificate, key and client CA (read from their files, or inline).
//
// TLS 1.2 offers ECDHE key exchange with AEAD ciphers only unless `cipher_suites` names
// others from the ecosystem's secure list (IANA names, "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256");
// TLS 1.3 names are accepted and ignored, and TLS 1.3 keeps the library's suites. TLS 1.0
// and 1.1 are refused: the library's security level would fail every such handshake.
// Curves are named as the file names them ("CurveP256", "X25519"). RequestClientCert and
// RequireAnyClientCert accept any certificate the client offers, in a certificate message
// of at most 16 KiB (a larger one fails the handshake); the Verify types check
// it against the client CA, trusting each certificate there as given (an intermediate
// alone is enough), and send the CA names in the handshake; without a client CA they
// check it against the system's trust store (the library's default verify paths, which
// SSL_CERT_FILE and SSL_CERT_DIR override) and send no names. With `client_allowed_sans`
// they also ask the client certificate for one of those names. An encrypted private key is
// refused: nothing ever asks for a pass phrase. There is no server-side session cache: a
// client resumes by the ticket it holds, and a closed session leaves nothing behind. Errors name the setting or file and give
// the library's reason:   "key_file \"/etc/x/server.key\": key values mismatch".
//
// The context is built once and then only read: connections may share it from any thread.
#pragma once

#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"
#include "web/web_config.h"

namespace boost::asio::ssl {
class context;
}  // namespace boost::asio::ssl

namespace conntally::web {

// The PEM texts of the settings' inputs.
struct TlsFiles {
  std::string cert;
  std::string key;
  std::string client_ca;  // empty when there is no client CA

  friend bool operator==(const TlsFiles&, const TlsFiles&) = default;
};

util::Result<std::shared_ptr<boost::asio::ssl::context>> NewTlsContext(const TlsServerConfig& config,
                                                                       const TlsFiles& files);

// Why serving `loaded` in place of `running` would weaken what a handshake checks, or
// change what it trusts: a changed client_auth_type, a client CA added or removed (the
// system's trust store stands in for none), client_allowed_sans that went away, allowed
// names or TLS 1.2 cipher suites that grew (no cipher_suites stands for the default
// list), or a lower min_version. None when `loaded` checks as much; certificates, keys
// and the CA's contents are material a reload may change.
std::optional<std::string> TlsPolicyWeakening(const TlsServerConfig& running, const TlsServerConfig& loaded);

// The end of validity of the first certificate in `pem`, in seconds since the epoch.
std::optional<std::time_t> CertificateNotAfter(std::string_view pem);

}  // namespace conntally::web
