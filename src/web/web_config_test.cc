/*
 * Tests that DecodeWebConfig turns web configuration text into a WebConfig or into one exact error
 * message, and that IsBcryptHash accepts only well-formed bcrypt hashes. Each test feeds whole
 * YAML texts through the decoder, then compares fields or the error's Text(). Error lines are
 * 1-based and point at the offending node, or at the tls_server_config mapping itself when a rule
 * spans several of its keys. kHash from test_hashes.h serves as a user hash that the decoder
 * accepts.
 */
#include "web/web_config.h"

#include <gtest/gtest.h>

#include <string>

#include "web/test_hashes.h"

namespace conntally::web {
namespace {

// Sets every tls_server_config key to a value other than its default, so a key that is silently
// dropped would show up as a default here.
TEST(WebConfigTest, DecodesEveryKey) {
  const std::string text = std::string(R"(
tls_server_config:
  cert_file: server.crt
  key_file: /abs/server.key
  client_auth_type: RequireAndVerifyClientCert
  client_ca_file: ca/ca.crt
  min_version: TLS13
  max_version: TLS13
  cipher_suites: [TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256]
  curve_preferences: [X25519, CurveP256]
  prefer_server_cipher_suites: false
basic_auth_users:
  zed: ")") + std::string(kHash) + R"("
  alice: ")" + std::string(kHash) + R"("
http_server_config:
  headers:
    Strict-Transport-Security: max-age=31536000
    X-Frame-Options: deny
)";
  // With base "/etc/ct", "server.crt" becomes "/etc/ct/server.crt" and "ca/ca.crt" becomes
  // "/etc/ct/ca/ca.crt", while the absolute "/abs/server.key" is kept as it is.
  auto config = DecodeWebConfig(text, "/etc/ct");
  ASSERT_TRUE(config) << config.error().Text();
  ASSERT_TRUE(config->tls);
  const TlsServerConfig& tls = *config->tls;
  EXPECT_EQ(tls.cert_file, "/etc/ct/server.crt");
  EXPECT_EQ(tls.key_file, "/abs/server.key");
  EXPECT_EQ(tls.client_ca_file, "/etc/ct/ca/ca.crt");
  EXPECT_EQ(tls.client_auth, ClientAuth::kRequireAndVerifyClientCert);
  EXPECT_EQ(tls.min_version, TlsVersion::kTls13);
  EXPECT_EQ(tls.max_version, TlsVersion::kTls13);
  EXPECT_EQ(tls.cipher_suites, std::vector<std::string>{"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"});
  EXPECT_EQ(tls.curve_preferences, (std::vector<std::string>{"X25519", "CurveP256"}));
  EXPECT_FALSE(tls.prefer_server_cipher_suites);
  ASSERT_EQ(config->users.size(), 2u);
  // zed is written before alice, yet comes out second; headers, by contrast, keep the order in
  // which the file gives them.
  EXPECT_EQ(config->users[0].first, "alice");  // sorted, for lookup
  EXPECT_EQ(config->users[1].first, "zed");
  EXPECT_EQ(config->headers, (std::vector<std::pair<std::string, std::string>>{
                                 {"Strict-Transport-Security", "max-age=31536000"}, {"X-Frame-Options", "deny"}}));
}

// Files that say nothing, or name sections with null values, must give exactly the default
// WebConfig.
TEST(WebConfigTest, EmptyAndMinimalFiles) {
  // An empty text, a comment alone, two keys with null values and an empty flow mapping. A null
  // tls_server_config leaves tls unset rather than demanding a certificate.
  for (std::string_view text : {"", "# nothing\n", "tls_server_config:\nbasic_auth_users:\n", "{}"}) {
    auto config = DecodeWebConfig(text, "/d");
    ASSERT_TRUE(config) << text << ": " << config.error().Text();
    EXPECT_EQ(*config, WebConfig{}) << text;
  }
  // With an empty base a relative name stays "a.crt"; the fields left out take their defaults:
  // TLS12, NoClientCert, and preferring the server's cipher suites.
  auto config = DecodeWebConfig("tls_server_config: {cert_file: a.crt, key_file: a.key}", "");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->tls->cert_file, "a.crt");
  EXPECT_EQ(config->tls->min_version, TlsVersion::kTls12);
  EXPECT_EQ(config->tls->client_auth, ClientAuth::kNoClientCert);
  EXPECT_TRUE(config->tls->prefer_server_cipher_suites);
}

// Each case pairs a text with its full error. Only the first comes from the YAML layer, with its
// "yaml:" prefix; the rest come from the decoder's own rules.
TEST(WebConfigTest, BadFilesAndTheirErrors) {
  const std::string tls = "tls_server_config:\n  cert_file: a\n  key_file: b\n";
  const std::string hash(kHash);
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"tls_server_config: [", "yaml: line 2: did not find expected node content"},
      {"- a\n- b\n", "line 1: the web configuration must be a mapping"},
      {"tls_config:\n  cert_file: a\n", "line 1: unknown key \"tls_config\""},
      {tls + "  certificate: x\n", "line 4: unknown key \"certificate\" in tls_server_config"},
      {"tls_server_config:\n  key_file: b\n", "line 2: tls_server_config needs cert_file or cert"},
      {"tls_server_config:\n  cert_file: a\n", "line 2: tls_server_config needs key_file or key"},
      {"tls_server_config:\n  cert_file: [a]\n  key_file: b\n", "line 2: cert_file must be a text"},
      {tls + "  client_auth_type: RequireAnyClientCert\n  client_ca_file: ca\n  client_allowed_sans: [a]\n",
       "line 2: client_allowed_sans needs a client_auth_type that verifies certificates"},
      {tls + "  client_auth_type: VerifyClientCertIfGiven\n  client_ca: x\n  client_allowed_sans: [\"\"]\n",
       "line 6: client_allowed_sans holds an empty name"},
      {tls + "  cert: PEM\n", "line 2: cert_file and cert cannot both be given"},
      {"tls_server_config:\n  key: PEM\n", "line 2: tls_server_config needs cert_file or cert"},
      {"tls_server_config:\n  cert: PEM\n", "line 2: tls_server_config needs key_file or key"},
      {tls + "  client_ca_file: a\n  client_ca: PEM\n", "line 2: client_ca_file and client_ca cannot both be given"},
      {tls + "  min_version: TLS14\n", "line 4: unknown min_version \"TLS14\""},
      {tls + "  max_version: SSL3\n", "line 4: unknown max_version \"SSL3\""},
      {tls + "  min_version: TLS13\n  max_version: TLS12\n", "line 2: max_version is below min_version"},
      {tls + "  curve_preferences: [P256]\n", "line 4: unknown curve \"P256\""},
      {tls + "  cipher_suites: TLS_AES_128_GCM_SHA256\n", "line 4: cipher_suites must be a list"},
      {tls + "  prefer_server_cipher_suites: maybe\n", "line 4: prefer_server_cipher_suites must be true or false"},
      {"basic_auth_users: [a]\n", "line 1: basic_auth_users must be a mapping"},
      {"basic_auth_users:\n  u: secret\n", "line 2: the hash of user \"u\" is not bcrypt"},
      {"basic_auth_users:\n  u: $1$abc$def\n", "line 2: the hash of user \"u\" is not bcrypt"},
      {"basic_auth_users:\n  \"a:b\": " + hash + "\n", "line 2: user name \"a:b\" contains \":\""},
      {"basic_auth_users:\n  u:\n", "line 2: the hash of user \"u\" is not bcrypt"},
      {"http_server_config:\n  http2: 2\n", "line 2: http2 must be true or false"},
      {"http_server_config:\n  h2: true\n", "line 2: unknown key \"h2\" in http_server_config"},
      {"http_server_config:\n  headers:\n    Set-Cookie: a=b\n",
       "line 3: header \"Set-Cookie\" cannot be configured; only Strict-Transport-Security, Content-Security-Policy, "
       "X-Frame-Options, X-Content-Type-Options and X-XSS-Protection can"},
      {"http_server_config:\n  headers:\n    Access-Control-Allow-Origin: \"*\"\n",
       "line 3: header \"Access-Control-Allow-Origin\" cannot be configured; only Strict-Transport-Security, "
       "Content-Security-Policy, X-Frame-Options, X-Content-Type-Options and X-XSS-Protection can"},
      {"http_server_config:\n  headers:\n    X-Frame-Options: allow-from x\n",
       "line 3: invalid value \"allow-from x\" for header \"X-Frame-Options\""},
      {"http_server_config:\n  headers:\n    X-Content-Type-Options: sniff\n",
       "line 3: invalid value \"sniff\" for header \"X-Content-Type-Options\""},
      {"http_server_config:\n  headers:\n    X-XSS-Protection: \"1\\r\\nX-B: b\"\n",
       "line 3: the value of header \"X-XSS-Protection\" contains a control character"},
      {"http_server_config:\n  headers:\n    Content-Security-Policy: \"a\\x01\"\n",
       "line 3: the value of header \"Content-Security-Policy\" contains a control character"},
      {"rate_limit:\n  interval: 1s\n", "line 2: rate_limit needs a burst of at least 1"},
      {"rate_limit:\n  interval: 1s\n  burst: 0\n", "line 2: rate_limit needs a burst of at least 1"},
      {"rate_limit:\n  interval: often\n  burst: 1\n", "line 2: rate_limit interval: time: invalid duration \"often\""},
      {"rate_limit:\n  interval: -1s\n  burst: 1\n", "line 2: rate_limit interval must not be negative"},
      {"rate_limit:\n  interval: 1s\n  burst: many\n", "line 3: rate_limit burst must be a whole number"},
      {"rate_limit:\n  rate: 1\n", "line 2: unknown key \"rate\" in rate_limit"},
      {"http_server_config:\n  headers: [a]\n", "line 2: headers must be a mapping"},
  };
  // Base "/d" is never joined here, because every case fails before any path matters.
  for (const auto& c : cases) {
    auto config = DecodeWebConfig(c.text, "/d");
    ASSERT_FALSE(config) << c.text;
    EXPECT_EQ(config.error().Text(), c.error) << c.text;
  }
}

// Files the ecosystem's exporters share, as they read them: a verifying type needs no
// client CA (the system's trust store stands in), a client CA needs a type that asks for
// certificates, and the few places where this reader departs on purpose.
TEST(WebConfigTest, SharedFilesAcceptedOrRefused) {
  // A verifying type needs no client CA, and a CA with a type that asks for certificates is
  // accepted; only a CA under NoClientCert is refused.
  const std::string tls = "tls_server_config:\n  cert_file: a\n  key_file: b\n";
  // Builds the expected refusal; `defaulted` adds " (the default)" when client_auth_type is absent
  // or null, as in "client_auth_type:" with no value.
  auto refusal = [](std::string_view key, bool defaulted) {
    return "line 2: " + std::string(key) + " is set but client_auth_type is NoClientCert" +
           (defaulted ? " (the default)" : "") +
           ", so no client is asked for a certificate; set client_auth_type, e.g. to RequireAndVerifyClientCert";
  };
  // An empty error means the text must decode; anything else is the exact message expected.
  const struct {
    std::string text;
    std::string error;  // empty: accepted
  } cases[] = {
      // Verifying without a named CA.
      {tls + "  client_auth_type: RequireAndVerifyClientCert\n", ""},
      {tls + "  client_auth_type: VerifyClientCertIfGiven\n", ""},
      {tls + "  client_auth_type: RequireAndVerifyClientCert\n  client_allowed_sans: [scraper.example]\n", ""},
      {tls + "  client_auth_type: VerifyClientCertIfGiven\n  min_version: TLS13\n", ""},
      {tls + "  client_auth_type: RequireAndVerifyClientCert\nbasic_auth_users:\n", ""},
      // A CA with a type that asks for certificates.
      {tls + "  client_auth_type: RequestClientCert\n  client_ca_file: ca\n", ""},
      {tls + "  client_auth_type: RequireAnyClientCert\n  client_ca: PEM\n", ""},
      {tls + "  client_auth_type: VerifyClientCertIfGiven\n  client_ca_file: ca\n", ""},
      // A CA without a policy: given, or by default.
      {tls + "  client_ca_file: ca\n", refusal("client_ca_file", true)},
      {tls + "  client_ca: PEM\n", refusal("client_ca", true)},
      {tls + "  client_auth_type:\n  client_ca_file: ca\n", refusal("client_ca_file", true)},
      {tls + "  client_auth_type: NoClientCert\n  client_ca_file: ca\n", refusal("client_ca_file", false)},
      {tls + "  client_ca: PEM\n  client_auth_type: NoClientCert\n", refusal("client_ca", false)},
      // No HTTP/2 here, so no rule of its own on cipher suites.
      {tls + "  cipher_suites: [TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA]\nhttp_server_config:\n  http2: true\n", ""},
      // Departure: a bucket of no tokens would refuse every request.
      {"rate_limit:\n  interval: 1s\n  burst: 0\n", "line 2: rate_limit needs a burst of at least 1"},
  };
  for (const auto& c : cases) {
    auto config = DecodeWebConfig(c.text, "");
    // A wrongly refused text prints its error, so the failing rule can be seen.
    if (c.error.empty()) {
      EXPECT_TRUE(config) << c.text << ": " << config.error().Text();
    } else {
      ASSERT_FALSE(config) << c.text;
      EXPECT_EQ(config.error().Text(), c.error) << c.text;
    }
  }
}

// Covers inline PEM, name forms in client_allowed_sans, http2, header spelling and rate_limit.
TEST(WebConfigTest, TheRestOfTheFormat) {
  // The literal block "|" keeps the line breaks of cert and ends it with a single newline, which
  // is the value that the cert check expects.
  const std::string text = R"(
tls_server_config:
  cert: |
    -----BEGIN CERTIFICATE-----
    MIIB
    -----END CERTIFICATE-----
  key: KEY
  client_ca: CA
  client_auth_type: RequireAndVerifyClientCert
  client_allowed_sans: [scraper.example, 10.0.0.1, "spiffe://x/y", ops@example.org]
http_server_config:
  http2: true
  headers:
    x-frame-options: SAMEORIGIN
    X-Content-Type-Options: nosniff
    X-XSS-Protection: "1;\tmode=block"
    Content-Security-Policy: default-src 'self'
rate_limit:
  interval: 250ms
  burst: 3
)";
  // Inline cert, key and client_ca are not paths, so the base "/etc/ct" is never joined to them,
  // and the file fields stay empty.
  auto config = DecodeWebConfig(text, "/etc/ct");
  ASSERT_TRUE(config) << config.error().Text();
  const TlsServerConfig& tls = *config->tls;
  EXPECT_EQ(tls.cert, "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");
  EXPECT_EQ(tls.key, "KEY");
  EXPECT_EQ(tls.client_ca, "CA");
  EXPECT_TRUE(tls.cert_file.empty() && tls.key_file.empty() && tls.client_ca_file.empty());
  // Host names, an IP address, a URI and an e-mail address all pass through as plain text,
  // unchecked and in order.
  EXPECT_EQ(tls.client_allowed_sans,
            (std::vector<std::string>{"scraper.example", "10.0.0.1", "spiffe://x/y", "ops@example.org"}));
  EXPECT_TRUE(config->http2);
  // "250ms" is read as 250 milliseconds, held as nanoseconds, and burst 3 must be kept exactly.
  EXPECT_EQ(config->rate_limit, (RateLimitConfig{std::chrono::milliseconds(250), 3}));
  // "x-frame-options" is stored under the canonical spelling "X-Frame-Options"; "SAMEORIGIN" keeps
  // its case and is still accepted; the tab inside the X-XSS-Protection value is the one control
  // character allowed.
  EXPECT_EQ(config->headers, (std::vector<std::pair<std::string, std::string>>{
                                 {"X-Frame-Options", "SAMEORIGIN"},
                                 {"X-Content-Type-Options", "nosniff"},
                                 {"X-XSS-Protection", "1;\tmode=block"},
                                 {"Content-Security-Policy", "default-src 'self'"}}));

  // The alias of RequireAnyClientCert; a client CA with any type; rate_limit off.
  auto other = DecodeWebConfig(
      "tls_server_config: {cert_file: a, key_file: b, client_auth_type: RequireClientCert, client_ca_file: c}\n"
      "rate_limit: {interval: 0}\n",
      "");
  // RequireClientCert decodes to kRequireAnyClientCert, and client_ca_file "c" stays relative
  // because the base is empty.
  ASSERT_TRUE(other) << other.error().Text();
  EXPECT_EQ(other->tls->client_auth, ClientAuth::kRequireAnyClientCert);
  EXPECT_EQ(other->tls->client_ca_file, "c");
  // Interval 0 turns the limit off, so no burst is needed and the whole rate_limit equals the
  // default.
  EXPECT_EQ(other->rate_limit, RateLimitConfig{});
  // A verifying type with neither client_ca_file nor client_ca is accepted and leaves both fields
  // empty.
  auto verify = DecodeWebConfig("tls_server_config: {cert_file: a, key_file: b, client_auth_type: VerifyClientCertIfGiven}\n", "");
  ASSERT_TRUE(verify) << verify.error().Text();
  EXPECT_EQ(verify->tls->client_auth, ClientAuth::kVerifyClientCertIfGiven);
  EXPECT_TRUE(verify->tls->client_ca_file.empty() && verify->tls->client_ca.empty());
}

// IsBcryptHash checks only the form of a hash: its prefix, a cost from 04 to 31, and 53 characters
// of the bcrypt alphabet.
TEST(WebConfigTest, BcryptHashForms) {
  // One hash for each accepted prefix, with costs 10, 04 and 31, the last two being the ends of
  // the allowed range.
  for (std::string_view good : {"$2a$10$abcdefghijklmnopqrstuuLZYjhNQAOdpbzt4WxWlUHjv1wsyH5Di",
                                "$2b$04$abcdefghijklmnopqrstuuLZYjhNQAOdpbzt4WxWlUHjv1wsyH5Di",
                                "$2y$31$abcdefghijklmnopqrstuuLZYjhNQAOdpbzt4WxWlUHjv1wsyH5Di"}) {
    EXPECT_TRUE(IsBcryptHash(good)) << good;
  }
  // Refused: the empty string, prefix $2x$, costs 03 and 32 just outside the range, a tail one
  // character short at 52, a final character outside the alphabet, and a "$6$" string.
  for (std::string_view bad : {"", "$2x$10$abcdefghijklmnopqrstuuLZYjhNQAOdpbzt4WxWlUHjv1wsyH5Di",
                               "$2y$03$abcdefghijklmnopqrstuuLZYjhNQAOdpbzt4WxWlUHjv1wsyH5Di",
                               "$2y$32$abcdefghijklmnopqrstuuLZYjhNQAOdpbzt4WxWlUHjv1wsyH5Di",
                               "$2y$10$abcdefghijklmnopqrstuuLZYjhNQAOdpbzt4WxWlUHjv1wsyH5D",
                               "$2y$10$abcdefghijklmnopqrstuuLZYjhNQAOdpbzt4WxWlUHjv1wsyH5D!",
                               "$6$rounds=5000$salt$hash"}) {
    EXPECT_FALSE(IsBcryptHash(bad)) << bad;
  }
}

}  // namespace
}  // namespace conntally::web
