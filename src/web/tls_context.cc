#include "web/tls_context.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <vector>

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

std::unexpected<util::Error> FileError(std::string_view name, const boost::system::error_code& ec) {
  std::string reason = ec.message();
  ERR_clear_error();
  return util::Fail(fmt::format("{}: {}", name, reason));
}

// Accepts whatever certificate the client offers: the Request and RequireAny types.
int AcceptAny(int, X509_STORE_CTX*) { return 1; }

// The most a client's certificate message may carry under the types that accept any
// certificate: a session keeps the chain it was given (parsed, about twice its size) for
// as long as the connection lasts, and nothing checks who sent it. A real client chain
// takes a few KiB.
constexpr long kAnyClientChainLimit = 16 * 1024;

// Never gives a pass phrase, so that the library never asks a terminal for one.
int NoPassphrase(char*, int, int, void*) { return -1; }

// The TLS 1.2 suites a file may name: the ecosystem's secure list.
constexpr std::array<std::string_view, 10> kSecureTls12Suites = {
    "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA",          "TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA",
    "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA",            "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA",
    "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256",       "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384",
    "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256",         "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384",
    "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256",   "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256",
};
// TLS 1.3 suites are not configurable; their names are accepted and ignored.
constexpr std::array<std::string_view, 3> kTls13Suites = {"TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384",
                                                          "TLS_CHACHA20_POLY1305_SHA256"};
// Without cipher_suites: forward secrecy and AEAD only.
constexpr const char* kDefaultTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

template <std::size_t N>
bool Contains(const std::array<std::string_view, N>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// The OpenSSL cipher list for `names`, or why a name cannot be used.
util::Result<std::string> CipherList(const std::vector<std::string>& names) {
  std::string list;
  for (const std::string& name : names) {
    if (Contains(kTls13Suites, name)) continue;
    const char* ossl = OPENSSL_cipher_name(name.c_str());
    const bool known = ossl != nullptr && std::string_view(ossl) != "(NONE)";
    if (!known) return util::Fail(fmt::format("cipher_suites: unknown cipher suite \"{}\"", name));
    if (!Contains(kSecureTls12Suites, name)) {
      return util::Fail(fmt::format("cipher_suites: \"{}\" is not a secure cipher suite and cannot be chosen", name));
    }
    if (!list.empty()) list += ':';
    list += ossl;
  }
  if (list.empty()) list = kDefaultTls12Ciphers;
  return list;
}

// How errors name an input: its file, or its inline key.
std::string InputName(std::string_view file_key, std::string_view inline_key, const std::string& path) {
  if (path.empty()) return std::string(inline_key);
  return fmt::format("{} \"{}\"", file_key, path);
}

bool IsEncryptedPem(std::string_view pem) {
  return pem.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string_view::npos ||
         pem.find("Proc-Type: 4,ENCRYPTED") != std::string_view::npos;
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

BioPtr MemoryBio(std::string_view text) { return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size()))); }

// Trusts every certificate of `pem` and names it in the handshake's certificate request.
util::Status AddClientCas(SSL_CTX* c, std::string_view pem, const std::string& name) {
  BioPtr bio = MemoryBio(pem);
  X509_STORE* store = SSL_CTX_get_cert_store(c);
  int count = 0;
  for (;;) {
    X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, NoPassphrase, nullptr));
    if (!cert) break;
    if (X509_STORE_add_cert(store, cert.get()) != 1 || SSL_CTX_add_client_CA(c, cert.get()) != 1) {
      return util::Fail(fmt::format("{}: {}", name, LibraryReason("cannot be used")));
    }
    ++count;
  }
  ERR_clear_error();  // the end of the text
  if (count == 0) return util::Fail(fmt::format("{}: no certificate found", name));
  // A CA file holding an intermediate only is trusted as given.
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
  return {};
}

// client_allowed_sans, kept with the context it belongs to.
int SansIndex() {
  static const int index = SSL_CTX_get_ex_new_index(
      0, nullptr, nullptr, nullptr, [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
        delete static_cast<std::vector<std::string>*>(ptr);
      });
  return index;
}

std::string Asn1Text(const ASN1_STRING* s) {
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), static_cast<std::size_t>(ASN1_STRING_length(s)));
}

// Whether `cert` carries one of `allowed` as a DNS, IP, e-mail or URI subject alternative name.
bool HasAllowedSan(X509* cert, const std::vector<std::string>& allowed) {
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (names == nullptr) return false;
  bool found = false;
  for (int i = 0; i < sk_GENERAL_NAME_num(names) && !found; ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    std::string text;
    switch (n->type) {
      case GEN_DNS:
      case GEN_EMAIL:
      case GEN_URI:
        text = Asn1Text(n->d.ia5);
        break;
      case GEN_IPADD: {
        const std::string bytes = Asn1Text(n->d.iPAddress);
        char out[INET6_ADDRSTRLEN] = {};
        if (bytes.size() == 4) inet_ntop(AF_INET, bytes.data(), out, sizeof out);
        if (bytes.size() == 16) inet_ntop(AF_INET6, bytes.data(), out, sizeof out);
        text = out;
        break;
      }
      default:
        continue;
    }
    found = !text.empty() && std::find(allowed.begin(), allowed.end(), text) != allowed.end();
  }
  GENERAL_NAMES_free(names);
  return found;
}

// The library's verification, then, for the client's own certificate, the allowed names.
int VerifyWithSans(int preverified, X509_STORE_CTX* store) {
  if (preverified != 1 || X509_STORE_CTX_get_error_depth(store) != 0) return preverified;
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  const auto* allowed =
      ssl ? static_cast<const std::vector<std::string>*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), SansIndex())) : nullptr;
  if (allowed == nullptr || allowed->empty()) return 1;
  if (HasAllowedSan(X509_STORE_CTX_get_current_cert(store), *allowed)) return 1;
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

// kDefaultTls12Ciphers by their IANA names.
constexpr std::array<std::string_view, 6> kDefaultTls12Suites = {
    "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256",     "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256",
    "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384",     "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384",
    "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256",
};

// The TLS 1.2 suites a configuration offers, by their IANA names.
std::vector<std::string_view> OfferedTls12Suites(const std::vector<std::string>& names) {
  std::vector<std::string_view> out;
  for (const std::string& name : names) {
    if (!Contains(kTls13Suites, name)) out.push_back(name);
  }
  if (out.empty()) out.assign(kDefaultTls12Suites.begin(), kDefaultTls12Suites.end());
  return out;
}

// The first of `names` that `within` does not hold.
template <class T>
std::optional<std::string> FirstNotIn(const std::vector<T>& names, const std::vector<T>& within) {
  for (const auto& name : names) {
    if (std::find(within.begin(), within.end(), name) == within.end()) return std::string(name);
  }
  return std::nullopt;
}

std::string_view ClientAuthName(ClientAuth a) {
  switch (a) {
    case ClientAuth::kNoClientCert:
      return "NoClientCert";
    case ClientAuth::kRequestClientCert:
      return "RequestClientCert";
    case ClientAuth::kRequireAnyClientCert:
      return "RequireAnyClientCert";
    case ClientAuth::kVerifyClientCertIfGiven:
      return "VerifyClientCertIfGiven";
    case ClientAuth::kRequireAndVerifyClientCert:
      return "RequireAndVerifyClientCert";
  }
  return "?";
}

std::string_view VersionName(TlsVersion v) {
  switch (v) {
    case TlsVersion::kTls10:
      return "TLS10";
    case TlsVersion::kTls11:
      return "TLS11";
    case TlsVersion::kTls12:
      return "TLS12";
    case TlsVersion::kTls13:
      return "TLS13";
  }
  return "?";
}

}  // namespace

std::optional<std::string> TlsPolicyWeakening(const TlsServerConfig& running, const TlsServerConfig& loaded) {
  constexpr std::string_view kKept = "; the running settings stay until a restart";
  if (loaded.client_auth != running.client_auth) {
    return fmt::format("client_auth_type changed from {} to {}{}", ClientAuthName(running.client_auth),
                       ClientAuthName(loaded.client_auth), kKept);
  }
  // Whether a CA is named decides what is trusted (it, or the system's trust store).
  const bool had_ca = !running.client_ca_file.empty() || !running.client_ca.empty();
  const bool has_ca = !loaded.client_ca_file.empty() || !loaded.client_ca.empty();
  if (had_ca && !has_ca) return fmt::format("client_ca_file (or client_ca) was removed{}", kKept);
  if (!had_ca && has_ca) return fmt::format("client_ca_file (or client_ca) was added{}", kKept);
  if (!running.client_allowed_sans.empty()) {
    if (loaded.client_allowed_sans.empty()) return fmt::format("client_allowed_sans was removed{}", kKept);
    if (auto added = FirstNotIn(loaded.client_allowed_sans, running.client_allowed_sans)) {
      return fmt::format("client_allowed_sans gained \"{}\"{}", *added, kKept);
    }
  }
  if (loaded.min_version < running.min_version) {
    return fmt::format("min_version was lowered from {} to {}{}", VersionName(running.min_version),
                       VersionName(loaded.min_version), kKept);
  }
  if (auto added = FirstNotIn(OfferedTls12Suites(loaded.cipher_suites), OfferedTls12Suites(running.cipher_suites))) {
    return fmt::format("cipher_suites gained \"{}\"{}", *added, kKept);
  }
  return std::nullopt;
}

std::optional<std::time_t> CertificateNotAfter(std::string_view pem) {
  BioPtr bio = MemoryBio(pem);
  X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, NoPassphrase, nullptr));
  ERR_clear_error();
  if (!cert) return std::nullopt;
  std::tm tm{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert.get()), &tm) != 1) return std::nullopt;
  return timegm(&tm);
}

util::Result<std::shared_ptr<ssl::context>> NewTlsContext(const TlsServerConfig& config, const TlsFiles& files) {
  ERR_clear_error();
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* c = ctx->native_handle();
  boost::system::error_code ec;
  SSL_CTX_set_default_passwd_cb(c, NoPassphrase);
  const std::string cert_name = InputName("cert_file", "cert", config.cert_file);
  const std::string key_name = InputName("key_file", "key", config.key_file);

  ctx->use_certificate_chain(boost::asio::buffer(files.cert), ec);
  if (ec) return FileError(cert_name, ec);
  if (IsEncryptedPem(files.key)) {
    return util::Fail(fmt::format("{}: the private key is encrypted; give it unencrypted (no pass phrase is ever asked for)",
                                  key_name));
  }
  ctx->use_private_key(boost::asio::buffer(files.key), ssl::context::pem, ec);
  if (ec) return FileError(key_name, ec);
  if (SSL_CTX_check_private_key(c) != 1) {
    return util::Fail(fmt::format("{}: {}", key_name, LibraryReason("does not match cert_file")));
  }

  if (config.min_version < TlsVersion::kTls12) {
    return util::Fail(
        "min_version: TLS 1.0 and 1.1 cannot be served: this system's TLS library refuses their handshakes at its "
        "security level (SHA-1 signatures); use TLS12 or TLS13");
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

  auto ciphers = CipherList(config.cipher_suites);
  if (!ciphers) return std::unexpected(ciphers.error());
  if (SSL_CTX_set_cipher_list(c, ciphers->c_str()) != 1) {
    return util::Fail(fmt::format("cipher_suites: {}", LibraryReason("no usable cipher suite")));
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

  // No server-side session cache: a closed session keeps nothing here (with its client
  // certificate, which anyone may send under the types that do not verify it).
  // Resumption works by tickets alone, which the client holds.
  SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
  static constexpr unsigned char kSessionContext[] = "web";
  SSL_CTX_set_session_id_context(c, kSessionContext, sizeof kSessionContext - 1);
  const bool verifies = config.client_auth == ClientAuth::kVerifyClientCertIfGiven ||
                        config.client_auth == ClientAuth::kRequireAndVerifyClientCert;
  if (!files.client_ca.empty()) {
    if (auto st = AddClientCas(c, files.client_ca, InputName("client_ca_file", "client_ca", config.client_ca_file)); !st) {
      return std::unexpected(st.error());
    }
  } else if (verifies && SSL_CTX_set_default_verify_paths(c) != 1) {
    // No CA named: the system's trust store (SSL_CERT_FILE and SSL_CERT_DIR when set).
    return util::Fail(fmt::format("client_auth_type: the system's trust store: {}", LibraryReason("cannot be read")));
  }
  if (!config.client_allowed_sans.empty()) {
    SSL_CTX_set_ex_data(c, SansIndex(), new std::vector<std::string>(config.client_allowed_sans));
  }
  switch (config.client_auth) {
    case ClientAuth::kNoClientCert:
      SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
      break;
    case ClientAuth::kRequestClientCert:
      SSL_CTX_set_verify(c, SSL_VERIFY_PEER, AcceptAny);
      SSL_CTX_set_max_cert_list(c, kAnyClientChainLimit);
      break;
    case ClientAuth::kRequireAnyClientCert:
      SSL_CTX_set_verify(c, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, AcceptAny);
      SSL_CTX_set_max_cert_list(c, kAnyClientChainLimit);
      break;
    case ClientAuth::kVerifyClientCertIfGiven:
      SSL_CTX_set_verify(c, SSL_VERIFY_PEER, VerifyWithSans);
      break;
    case ClientAuth::kRequireAndVerifyClientCert:
      SSL_CTX_set_verify(c, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, VerifyWithSans);
      break;
  }
  ERR_clear_error();
  return ctx;
}

}  // namespace conntally::web
