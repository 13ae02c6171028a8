#include "web/web_config.h"

#include <gtest/gtest.h>

#include <string>

namespace conntally::web {
namespace {

constexpr std::string_view kHash = "$2b$04$abcdefghijklmnopqrstuuLZYjhNQAOdpbzt4WxWlUHjv1wsyH5DG";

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
  EXPECT_EQ(config->users[0].first, "alice");  // sorted, for lookup
  EXPECT_EQ(config->users[1].first, "zed");
  EXPECT_EQ(config->headers, (std::vector<std::pair<std::string, std::string>>{
                                 {"Strict-Transport-Security", "max-age=31536000"}, {"X-Frame-Options", "deny"}}));
}

TEST(WebConfigTest, EmptyAndMinimalFiles) {
  for (std::string_view text : {"", "# nothing\n", "tls_server_config:\nbasic_auth_users:\n", "{}"}) {
    auto config = DecodeWebConfig(text, "/d");
    ASSERT_TRUE(config) << text << ": " << config.error().Text();
    EXPECT_EQ(*config, WebConfig{}) << text;
  }
  auto config = DecodeWebConfig("tls_server_config: {cert_file: a.crt, key_file: a.key}", "");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->tls->cert_file, "a.crt");
  EXPECT_EQ(config->tls->min_version, TlsVersion::kTls12);
  EXPECT_EQ(config->tls->client_auth, ClientAuth::kNoClientCert);
  EXPECT_TRUE(config->tls->prefer_server_cipher_suites);
}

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
      {tls + "  cert: x\n", "line 4: unknown key \"cert\" in tls_server_config"},
      {"tls_server_config:\n  key_file: b\n", "line 2: tls_server_config needs cert_file"},
      {"tls_server_config:\n  cert_file: a\n", "line 2: tls_server_config needs key_file"},
      {"tls_server_config:\n  cert_file: [a]\n  key_file: b\n", "line 2: cert_file must be a text"},
      {tls + "  client_auth_type: RequireClientCert\n", "line 4: unknown client_auth_type \"RequireClientCert\""},
      {tls + "  client_auth_type: RequireAndVerifyClientCert\n",
       "line 2: client_auth_type verifies client certificates and needs client_ca_file"},
      {tls + "  client_ca_file: ca\n",
       "line 2: client_ca_file is set but client_auth_type does not verify certificates"},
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
      {"http_server_config:\n  http2: true\n", "line 2: unknown key \"http2\" in http_server_config"},
      {"http_server_config:\n  headers:\n    Content-Length: 5\n",
       "line 3: header \"Content-Length\" is set by the server and cannot be configured"},
      {"http_server_config:\n  headers:\n    www-authenticate: x\n",
       "line 3: header \"www-authenticate\" is set by the server and cannot be configured"},
      {"http_server_config:\n  headers:\n    \"Bad Name\": x\n", "line 3: \"Bad Name\" is not a header field name"},
      {"http_server_config:\n  headers:\n    X-A: \"a\\r\\nX-B: b\"\n",
       "line 3: the value of header \"X-A\" contains a line break or NUL"},
      {"http_server_config:\n  headers: [a]\n", "line 2: headers must be a mapping"},
  };
  for (const auto& c : cases) {
    auto config = DecodeWebConfig(c.text, "/d");
    ASSERT_FALSE(config) << c.text;
    EXPECT_EQ(config.error().Text(), c.error) << c.text;
  }
}

TEST(WebConfigTest, BcryptHashForms) {
  for (std::string_view good : {"$2a$10$abcdefghijklmnopqrstuuLZYjhNQAOdpbzt4WxWlUHjv1wsyH5Di",
                                "$2b$04$abcdefghijklmnopqrstuuLZYjhNQAOdpbzt4WxWlUHjv1wsyH5Di",
                                "$2y$31$abcdefghijklmnopqrstuuLZYjhNQAOdpbzt4WxWlUHjv1wsyH5Di"}) {
    EXPECT_TRUE(IsBcryptHash(good)) << good;
  }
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
