// TLS context: the OpenSSL server settings a tls_server_config asks for, built from the
// contents of its certificate, key and client CA files.
//
// Cipher suites are IANA names ("TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256") and configure
// TLS 1.2 and below only; TLS 1.3 keeps the library's suites. Curves are named as the
// file names them ("CurveP256", "X25519"). RequestClientCert and RequireAnyClientCert
// accept any certificate the client offers; the Verify types check it against the client
// CA file. Errors name the setting or file and give the library's reason:
//   "key_file \"/etc/x/server.key\": key values mismatch".
//
// The context is built once and then only read: connections may share it from any thread.
#pragma once

#include <memory>
#include <string>

#include "util/error.h"
#include "web/web_config.h"

namespace boost::asio::ssl {
class context;
}  // namespace boost::asio::ssl

namespace conntally::web {

// The PEM texts the settings' files held when they were read.
struct TlsFiles {
  std::string cert;
  std::string key;
  std::string client_ca;  // empty when there is no client CA file

  friend bool operator==(const TlsFiles&, const TlsFiles&) = default;
};

util::Result<std::shared_ptr<boost::asio::ssl::context>> NewTlsContext(const TlsServerConfig& config,
                                                                       const TlsFiles& files);

}  // namespace conntally::web
