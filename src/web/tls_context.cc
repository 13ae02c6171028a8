#include "web/tls_context.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <fmt/format.h>

namespace conntally::web {
namespace {

namespace ssl = boost::asio::ssl;

int ProtocolVersion(TlsVersion v) {
  switch (v) {
    case TlsVersion::kTls10:
      return TLS1_VERSION;
    case TlsVersion::kTls11:
      return TLS1_1_VERSION;
    case TlsVersion::kTls12:
      return TLS1_2_VERSION;
    case TlsVersion::kTls13:
      return TLS1_3_VERSION;
  }
  return TLS1_2_VERSION;
}

std::string_view GroupName(std::string_view curve) {
  if (curve == "CurveP256") return "P-256";
  if (curve == "CurveP384") return "P-384";
  if (curve == "CurveP521") return "P-521";
  return curve;  // X25519
}

// The reason of the library's latest error, or `fallback`.
std::string LibraryReason(std::string_view fallback) {
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  const char* reason = ERR_reason_error_string(code);
  return reason != nullptr ? std::string(reason) : std::string(fallback);
}

std::unexpected<util::Error> FileError(std::string_view key, std::string_view path, const boost::system::error_code& ec) {
  std::string reason = ec.message();
  ERR_clear_error();
  return util::Fail(fmt::format("{} \"{}\": {}", key, path, reason));
}

// Accepts whatever certificate the client offers: the Request and RequireAny types.
int AcceptAny(int, X509_STORE_CTX*) { return 1; }

}  // namespace

util::Result<std::shared_ptr<ssl::context>> NewTlsContext(const TlsServerConfig& config, const TlsFiles& files) {
  ERR_clear_error();
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* c = ctx->native_handle();
  boost::system::error_code ec;

  ctx->use_certificate_chain(boost::asio::buffer(files.cert), ec);
  if (ec) return FileError("cert_file", config.cert_file, ec);
  ctx->use_private_key(boost::asio::buffer(files.key), ssl::context::pem, ec);
  if (ec) return FileError("key_file", config.key_file, ec);
  if (SSL_CTX_check_private_key(c) != 1) {
    return util::Fail(fmt::format("key_file \"{}\": {}", config.key_file, LibraryReason("does not match cert_file")));
  }

  if (SSL_CTX_set_min_proto_version(c, ProtocolVersion(config.min_version)) != 1 ||
      (config.max_version && SSL_CTX_set_max_proto_version(c, ProtocolVersion(*config.max_version)) != 1)) {
    return util::Fail(fmt::format("min_version/max_version: {}", LibraryReason("not supported")));
  }
  long options = SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION;
  if (config.prefer_server_cipher_suites) options |= SSL_OP_CIPHER_SERVER_PREFERENCE;
  SSL_CTX_set_options(c, options);
  // An idle connection gives its record buffers back.
  SSL_CTX_set_mode(c, SSL_MODE_RELEASE_BUFFERS);

  if (!config.cipher_suites.empty()) {
    std::string list;
    for (const std::string& name : config.cipher_suites) {
      const char* ossl = OPENSSL_cipher_name(name.c_str());
      if (ossl == nullptr || std::string_view(ossl) == "(NONE)") {
        return util::Fail(fmt::format("cipher_suites: unknown cipher suite \"{}\"", name));
      }
      if (name.find("_WITH_") == std::string::npos) {
        return util::Fail(fmt::format("cipher_suites: \"{}\" is a TLS 1.3 suite; only TLS 1.2 suites can be chosen", name));
      }
      if (!list.empty()) list += ':';
      list += ossl;
    }
    if (SSL_CTX_set_cipher_list(c, list.c_str()) != 1) {
      return util::Fail(fmt::format("cipher_suites: {}", LibraryReason("no usable cipher suite")));
    }
  }
  if (!config.curve_preferences.empty()) {
    std::string list;
    for (const std::string& curve : config.curve_preferences) {
      if (!list.empty()) list += ':';
      list += GroupName(curve);
    }
    if (SSL_CTX_set1_groups_list(c, list.c_str()) != 1) {
      return util::Fail(fmt::format("curve_preferences: {}", LibraryReason("not supported")));
    }
  }

  static constexpr unsigned char kSessionContext[] = "web";
  SSL_CTX_set_session_id_context(c, kSessionContext, sizeof kSessionContext - 1);
  if (!files.client_ca.empty()) {
    ctx->add_certificate_authority(boost::asio::buffer(files.client_ca), ec);
    if (ec) return FileError("client_ca_file", config.client_ca_file, ec);
  }
  switch (config.client_auth) {
    case ClientAuth::kNoClientCert:
      SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
      break;
    case ClientAuth::kRequestClientCert:
      SSL_CTX_set_verify(c, SSL_VERIFY_PEER, AcceptAny);
      break;
    case ClientAuth::kRequireAnyClientCert:
      SSL_CTX_set_verify(c, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, AcceptAny);
      break;
    case ClientAuth::kVerifyClientCertIfGiven:
      SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
      break;
    case ClientAuth::kRequireAndVerifyClientCert:
      SSL_CTX_set_verify(c, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
      break;
  }
  ERR_clear_error();
  return ctx;
}

}  // namespace conntally::web
