#include "web/gatekeeper.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "http/test_certs.h"

namespace conntally::web {
namespace {

namespace fs = std::filesystem;

// "s3cret" at cost 4.
constexpr std::string_view kHash = "$2b$04$abcdefghijklmnopqrstuuLZYjhNQAOdpbzt4WxWlUHjv1wsyH5DG";
constexpr std::string_view kGoodAuth = "Basic dXNlcjpzM2NyZXQ=";   // user:s3cret
constexpr std::string_view kWrongAuth = "Basic dXNlcjpzM2NyZXU=";  // user:s3creu
constexpr std::string_view kNobodyAuth = "Basic bm9ib2R5OnMzY3JldA==";  // nobody:s3cret

class GatekeeperTest : public ::testing::Test {
 protected:
  GatekeeperTest() {
    dir_ = fs::temp_directory_path() / ("gatekeeper_test." + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  ~GatekeeperTest() override { fs::remove_all(dir_); }

  void Write(const std::string& name, std::string_view text) {
    std::ofstream(dir_ / name, std::ios::trunc) << text;
  }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  void WriteKeyPair(const std::string& cn) {
    const auto pair = http::testing::SelfSigned(cn);
    Write("server.crt", pair.cert_pem);
    Write("server.key", pair.key_pem);
  }

  // The hook's decision for a request with that Authorization value (none when empty),
  // waiting for a later one; `deferred` tells whether it came later.
  static http::Admission Decide(const http::BeforeRoute& hook, std::string_view authorization, bool* deferred) {
    http::Request request;
    request.method = "GET";
    request.path = "/metrics";
    if (!authorization.empty()) request.headers.Add("Authorization", std::string(authorization));
    http::Admission a = hook(request);
    *deferred = static_cast<bool>(a.later);
    if (!a.later) return a;
    std::promise<http::Admission> decided;
    auto got = decided.get_future();
    a.later([&decided](http::Admission d) { decided.set_value(std::move(d)); });
    EXPECT_EQ(got.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return got.get();
  }

  fs::path dir_;
};

TEST_F(GatekeeperTest, OpenRefusesWhatCannotServe) {
  WriteKeyPair("a");
  const auto other = http::testing::SelfSigned("b");
  Write("other.key", other.key_pem);
  Write("garbage.crt", "not a certificate\n");
  const struct {
    std::string config;
    std::string error;  // the start of the error
  } cases[] = {
      {"", "open " + Path("missing.yml") + ": No such file or directory"},
      {"tls_server_config: {cert_file: server.crt, key_file: other.key}",
       "key_file \"" + Path("other.key") + "\": key values mismatch"},
      {"tls_server_config: {cert_file: nothing.crt, key_file: server.key}",
       "open " + Path("nothing.crt") + ": No such file or directory"},
      {"tls_server_config: {cert_file: garbage.crt, key_file: server.key}", "cert_file \"" + Path("garbage.crt") + "\": "},
      {"tls_server_config: {cert_file: server.crt, key_file: server.key, cipher_suites: [TLS_NOT_A_SUITE]}",
       "cipher_suites: unknown cipher suite \"TLS_NOT_A_SUITE\""},
      {"tls_server_config: {cert_file: server.crt, key_file: server.key, cipher_suites: [TLS_AES_128_GCM_SHA256]}",
       "cipher_suites: \"TLS_AES_128_GCM_SHA256\" is a TLS 1.3 suite"},
      {"unknown: 1", "web config file " + Path("web.yml") + ": line 1: unknown key \"unknown\""},
  };
  for (const auto& c : cases) {
    std::string path = Path("web.yml");
    if (c.config.empty()) {
      path = Path("missing.yml");
    } else {
      Write("web.yml", c.config);
    }
    auto g = Gatekeeper::Open(path);
    ASSERT_FALSE(g) << c.config;
    EXPECT_TRUE(g.error().Text().starts_with(c.error)) << g.error().Text();
  }
}

TEST_F(GatekeeperTest, EachConnectionRereadsTheFiles) {
  WriteKeyPair("first");
  Write("web.yml", "tls_server_config: {cert_file: server.crt, key_file: server.key}\n");
  auto g = Gatekeeper::Open(Path("web.yml"));
  ASSERT_TRUE(g) << g.error().Text();
  ASSERT_TRUE((*g)->UsesTls());
  auto first = (*g)->OnConnection();
  ASSERT_TRUE(first && *first);
  auto again = (*g)->OnConnection();
  EXPECT_EQ(again->get(), first->get());  // nothing changed: the same context

  WriteKeyPair("second");
  auto rotated = (*g)->OnConnection();
  ASSERT_TRUE(rotated) << rotated.error().Text();
  EXPECT_NE(rotated->get(), first->get());

  Write("server.key", "broken");
  auto broken = (*g)->OnConnection();
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().Text().starts_with("key_file")) << broken.error().Text();

  Write("web.yml", "basic_auth_users: {}\n");  // TLS cannot go away while serving
  WriteKeyPair("third");
  auto plain = (*g)->OnConnection();
  ASSERT_FALSE(plain);
  EXPECT_NE(plain.error().Text().find("tls_server_config was removed"), std::string::npos);

  Write("web.yml", "tls_server_config: {cert_file: server.crt, key_file: server.key}\n");
  EXPECT_TRUE((*g)->OnConnection());  // mended
}

TEST_F(GatekeeperTest, CredentialsDecideEveryRequest) {
  Write("web.yml", "basic_auth_users:\n  user: " + std::string(kHash) +
                       "\nhttp_server_config:\n  headers:\n    X-Frame-Options: deny\n");
  auto g = Gatekeeper::Open(Path("web.yml"));
  ASSERT_TRUE(g) << g.error().Text();
  EXPECT_FALSE((*g)->UsesTls());
  const http::BeforeRoute hook = (*g)->Wrap(nullptr);

  const struct {
    std::string_view authorization;
    bool pass;
    bool deferred;  // whether a bcrypt check ran
  } cases[] = {
      {"", false, false},          {"Bearer x", false, false},   {kGoodAuth, true, true},
      {kGoodAuth, true, false},    {kWrongAuth, false, true},    {kWrongAuth, false, false},
      {kNobodyAuth, false, true},  {kNobodyAuth, false, false},
  };
  for (const auto& c : cases) {
    bool deferred = false;
    const http::Admission a = Decide(hook, c.authorization, &deferred);
    EXPECT_EQ(deferred, c.deferred) << c.authorization;
    if (c.pass) {
      EXPECT_FALSE(a.reply) << c.authorization;
      EXPECT_EQ(a.headers, (std::vector<http::HeaderField>{{"X-Frame-Options", "deny"}}));
    } else {
      ASSERT_TRUE(a.reply) << c.authorization;
      EXPECT_EQ(a.reply->status, 401);
      EXPECT_EQ(a.reply->Header("WWW-Authenticate"), "Basic");
      EXPECT_EQ(a.reply->Header("X-Frame-Options"), "deny");
    }
  }

  // A changed file brings an empty cache: the right password is checked again.
  Write("web.yml", "basic_auth_users:\n  user: " + std::string(kHash) + "\n");
  ASSERT_TRUE((*g)->OnConnection());
  bool deferred = false;
  EXPECT_FALSE(Decide(hook, kGoodAuth, &deferred).reply);
  EXPECT_TRUE(deferred);
}

TEST_F(GatekeeperTest, InnerHookRunsFirstAndItsRefusalGetsTheHeaders) {
  Write("web.yml", "basic_auth_users:\n  user: " + std::string(kHash) +
                       "\nhttp_server_config:\n  headers:\n    X-Frame-Options: deny\n");
  auto g = Gatekeeper::Open(Path("web.yml"));
  ASSERT_TRUE(g);
  int inner_calls = 0;
  const http::BeforeRoute hook = (*g)->Wrap([&inner_calls](const http::Request&) {
    ++inner_calls;
    return http::Admission{.reply = http::ErrorResponse(429, "Too Many Requests"), .headers = {}, .later = {}};
  });
  bool deferred = false;
  const http::Admission a = Decide(hook, "", &deferred);
  EXPECT_EQ(inner_calls, 1);
  ASSERT_TRUE(a.reply);
  EXPECT_EQ(a.reply->status, 429);
  EXPECT_EQ(a.reply->Header("X-Frame-Options"), "deny");
}

TEST_F(GatekeeperTest, StopDropsQueuedChecks) {
  Write("web.yml", "basic_auth_users:\n  user: " + std::string(kHash) + "\n");
  auto g = Gatekeeper::Open(Path("web.yml"));
  ASSERT_TRUE(g);
  const http::BeforeRoute hook = (*g)->Wrap(nullptr);
  auto token = std::make_shared<int>(0);
  int answered = 0;
  for (int i = 0; i < 50; ++i) {
    // Each a different wrong password, so that none is answered from the cache.
    const std::string pair = "user:wrong" + std::to_string(i);
    std::string encoded(4 * ((pair.size() + 2) / 3) + 1, '\0');
    encoded.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                                            reinterpret_cast<const unsigned char*>(pair.data()),
                                                            static_cast<int>(pair.size()))));
    http::Request request;
    request.headers.Add("Authorization", "Basic " + encoded);
    http::Admission a = hook(request);
    ASSERT_TRUE(a.later);
    a.later([token, &answered](http::Admission) { ++answered; });
  }
  (*g)->Stop();
  EXPECT_LT(answered, 50);
  EXPECT_EQ(token.use_count(), 1);  // every dropped callback was released
}

}  // namespace
}  // namespace conntally::web
