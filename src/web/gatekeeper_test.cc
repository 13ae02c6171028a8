#include "web/gatekeeper.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>

#include "http/test_certs.h"
#include "web/test_files.h"

namespace conntally::web {
namespace {

namespace fs = std::filesystem;

// "s3cret" at cost 4.
constexpr std::string_view kHash = "$2b$04$abcdefghijklmnopqrstuuLZYjhNQAOdpbzt4WxWlUHjv1wsyH5DG";
constexpr std::string_view kGoodAuth = "Basic dXNlcjpzM2NyZXQ=";   // user:s3cret
constexpr std::string_view kWrongAuth = "Basic dXNlcjpzM2NyZXU=";  // user:s3creu
// "bench-password" at cost 10, and another cost-4 hash (of another password).
constexpr std::string_view kCost10Hash = "$2b$10$u.gqQheV385L6/HozJ49w.MhVl3bEz0oymEaIeFJcmUvZO6tKwFBq";
constexpr std::string_view kOtherHash = "$2b$04$abcdefghijklmnopqrstuuLZYjhNQAOdpbzt4WxWlUHjv1wsyH5DX";
constexpr std::string_view kNobodyAuth = "Basic bm9ib2R5OnMzY3JldA==";  // nobody:s3cret

class GatekeeperTest : public testing::FilesTest {
 protected:
  static util::Result<std::unique_ptr<Gatekeeper>> OpenQuiet(const std::string& path,
                                                               std::chrono::milliseconds deadline = {}) {
    return Gatekeeper::Open(path, GatekeeperOptions{.log = nullptr, .check_deadline = deadline, .watch_period = {}});
  }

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
};

// The Authorization value for user:password.
std::string Basic(const std::string& pair) {
  std::string encoded(4 * ((pair.size() + 2) / 3) + 1, '\0');
  encoded.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                                          reinterpret_cast<const unsigned char*>(pair.data()),
                                                          static_cast<int>(pair.size()))));
  return "Basic " + encoded;
}

// A PEM private key under a pass phrase, in the PKCS#8 form or the older one.
std::string EncryptedKey(bool legacy) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  BIO* bio = BIO_new(BIO_s_mem());
  static const char kPass[] = "pass";
  if (legacy) {
    PEM_write_bio_PrivateKey_traditional(bio, key, EVP_aes_128_cbc(), nullptr, 0, nullptr, const_cast<char*>(kPass));
  } else {
    PEM_write_bio_PKCS8PrivateKey(bio, key, EVP_aes_128_cbc(), nullptr, 0, nullptr, const_cast<char*>(kPass));
  }
  EVP_PKEY_free(key);
  return http::testing::BioText(bio);
}

TEST_F(GatekeeperTest, OpenRefusesWhatCannotServe) {
  WriteKeyPair("a");
  const auto other = http::testing::SelfSigned("b");
  Write("other.key", other.key_pem);
  Write("garbage.crt", "not a certificate\n");
  Write("encrypted.key", EncryptedKey(false));
  Write("legacy.key", EncryptedKey(true));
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
      {"tls_server_config: {cert_file: server.crt, key_file: server.key, cipher_suites: [TLS_RSA_WITH_AES_128_CBC_SHA]}",
       "cipher_suites: \"TLS_RSA_WITH_AES_128_CBC_SHA\" is not a secure cipher suite and cannot be chosen"},
      {"tls_server_config: {cert_file: server.crt, key_file: encrypted.key}",
       "key_file \"" + Path("encrypted.key") + "\": the private key is encrypted; give it unencrypted"},
      {"tls_server_config: {cert_file: server.crt, key_file: legacy.key}",
       "key_file \"" + Path("legacy.key") + "\": the private key is encrypted; give it unencrypted"},
      {"tls_server_config: {cert_file: server.crt, key_file: server.key, min_version: TLS10}",
       "min_version: TLS 1.0 and 1.1 cannot be served"},
      {"tls_server_config: {cert_file: server.crt, key_file: server.key, min_version: TLS11, max_version: TLS12}",
       "min_version: TLS 1.0 and 1.1 cannot be served"},
      {"tls_server_config: {cert_file: server.crt, key_file: server.key, client_ca_file: garbage.crt}",
       "client_ca_file \"" + Path("garbage.crt") + "\": no certificate found"},
      {"unknown: 1", "web config file " + Path("web.yml") + ": line 1: unknown key \"unknown\""},
  };
  for (const auto& c : cases) {
    std::string path = Path("web.yml");
    if (c.config.empty()) {
      path = Path("missing.yml");
    } else {
      Write("web.yml", c.config);
    }
    auto g = OpenQuiet(path);
    ASSERT_FALSE(g) << c.config;
    EXPECT_TRUE(g.error().Text().starts_with(c.error)) << g.error().Text();
  }
}

TEST_F(GatekeeperTest, ConnectionsGetThePublishedContext) {
  WriteKeyPair("first");
  Write("web.yml", "tls_server_config: {cert_file: server.crt, key_file: server.key}\n");
  auto g = OpenQuiet(Path("web.yml"));
  ASSERT_TRUE(g) << g.error().Text();
  ASSERT_TRUE((*g)->UsesTls());
  auto first = (*g)->OnConnection();
  ASSERT_TRUE(first && *first);
  WriteKeyPair("second");
  EXPECT_EQ((*g)->OnConnection()->get(), first->get());  // no file is read on the accept path
  EXPECT_TRUE((*g)->GetWatcher().Check());
  auto rotated = (*g)->OnConnection();
  ASSERT_TRUE(rotated && *rotated);
  EXPECT_NE(rotated->get(), first->get());
}

TEST_F(GatekeeperTest, CredentialsDecideEveryRequest) {
  Write("web.yml", "basic_auth_users:\n  user: " + std::string(kHash) +
                       "\nhttp_server_config:\n  headers:\n    X-Frame-Options: deny\n");
  auto g = OpenQuiet(Path("web.yml"));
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

  // A change elsewhere in the file keeps what the cache knows of unchanged users.
  Write("web.yml", "basic_auth_users:\n  user: " + std::string(kHash) + "\n  other: " + std::string(kHash) + "\n");
  ASSERT_TRUE((*g)->GetWatcher().Check());
  bool deferred = false;
  EXPECT_FALSE(Decide(hook, kGoodAuth, &deferred).reply);
  EXPECT_FALSE(deferred);
  // On the next request after a change: a changed hash is checked again, a removed user
  // is refused, whatever the cache remembers.
  Write("web.yml", "basic_auth_users:\n  user: " + std::string(kOtherHash) + "\n");
  ASSERT_TRUE((*g)->GetWatcher().Check());
  http::Admission a = Decide(hook, kGoodAuth, &deferred);
  EXPECT_TRUE(deferred);
  ASSERT_TRUE(a.reply);
  EXPECT_EQ(a.reply->status, 401);
  Write("web.yml", "basic_auth_users:\n  other: " + std::string(kHash) + "\n");
  ASSERT_TRUE((*g)->GetWatcher().Check());
  a = Decide(hook, kGoodAuth, &deferred);
  ASSERT_TRUE(a.reply);
  EXPECT_EQ(a.reply->status, 401);
}

TEST_F(GatekeeperTest, InnerHookRunsFirstAndItsRefusalGetsTheHeaders) {
  Write("web.yml", "basic_auth_users:\n  user: " + std::string(kHash) +
                       "\nhttp_server_config:\n  headers:\n    X-Frame-Options: deny\n");
  auto g = OpenQuiet(Path("web.yml"));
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

TEST_F(GatekeeperTest, PendingChecksAreBoundedAndHaveADeadline) {
  Write("web.yml", "basic_auth_users:\n  user: " + std::string(kCost10Hash) + "\n");
  const struct {
    std::chrono::milliseconds deadline;
    int requests;
    int min_busy;  // at least this many answered 503 (the rest 401)
  } cases[] = {
      // Each check takes tens of milliseconds: the queue is full long before the first ends.
      {std::chrono::milliseconds(0), 50, 50 - static_cast<int>(kMaxPendingChecks) - 1},
      // Checks that waited past their deadline are refused without a hash.
      {std::chrono::milliseconds(1), 5, 3},
  };
  for (const auto& c : cases) {
    auto g = OpenQuiet(Path("web.yml"), c.deadline);
    ASSERT_TRUE(g);
    const http::BeforeRoute hook = (*g)->Wrap(nullptr);
    std::mutex mu;
    std::condition_variable cv;
    std::vector<int> statuses;
    for (int i = 0; i < c.requests; ++i) {
      http::Request request;
      request.headers.Add("Authorization", Basic("user:wrong" + std::to_string(i)));
      http::Admission a = hook(request);
      ASSERT_TRUE(a.later);
      a.later([&](http::Admission d) {
        std::lock_guard lock(mu);
        statuses.push_back(d.reply ? d.reply->status : 200);
        cv.notify_all();
      });
    }
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30),
                            [&] { return statuses.size() == static_cast<std::size_t>(c.requests); }));
    EXPECT_GE(std::count(statuses.begin(), statuses.end(), 503), c.min_busy);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 503) + std::count(statuses.begin(), statuses.end(), 401),
              c.requests);
  }
}

TEST_F(GatekeeperTest, StopDropsQueuedChecks) {
  Write("web.yml", "basic_auth_users:\n  user: " + std::string(kHash) + "\n");
  auto g = OpenQuiet(Path("web.yml"));
  ASSERT_TRUE(g);
  const http::BeforeRoute hook = (*g)->Wrap(nullptr);
  auto token = std::make_shared<int>(0);
  std::atomic<int> answered = 0;
  for (std::size_t i = 0; i < kMaxPendingChecks; ++i) {
    // Each a different wrong password, so that none is answered from the cache.
    http::Request request;
    request.headers.Add("Authorization", Basic("user:wrong" + std::to_string(i)));
    http::Admission a = hook(request);
    ASSERT_TRUE(a.later);
    a.later([token, &answered](http::Admission) { ++answered; });
  }
  (*g)->Stop();
  EXPECT_LT(answered, static_cast<int>(kMaxPendingChecks));
  EXPECT_EQ(token.use_count(), 1);  // every dropped callback was released
}

}  // namespace
}  // namespace conntally::web
