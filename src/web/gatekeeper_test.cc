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
#include <optional>
#include <string>
#include <thread>
#include <ctime>

#include "http/test_certs.h"
#include "web/test_files.h"
#include "web/test_hashes.h"

namespace conntally::web {
namespace {

namespace fs = std::filesystem;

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
      {"tls_server_config: {cert_file: server.crt, key_file: server.key, client_auth_type: VerifyClientCertIfGiven,"
       " client_ca_file: garbage.crt}",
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
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(90),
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

TEST(CheckClient, AddressWithoutPortAndIpv6ByItsSlash64) {
  static const struct {
    const char* remote;
    const char* client;
  } cases[] = {
      {"127.0.0.1:5000", "127.0.0.1"},
      {"10.1.2.3:1", "10.1.2.3"},
      {"[::1]:80", "::"},
      {"[2001:db8:1:2:3:4:5:6]:443", "2001:db8:1:2::"},
      {"[2001:db8:1:2:ffff::9]:443", "2001:db8:1:2::"},
      {"[::ffff:10.0.0.7]:9", "::ffff:10.0.0.7"},
      // Link-local clients by their /64 whatever the interface, as any other IPv6 client.
      {"[fe80::a%eth0]:5000", "fe80::"},
      {"[fe80::1:2:3:e%2]:1", "fe80::"},
      {"[fe80::a%]:1", "fe80::"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckClient(c.remote), c.client) << c.remote;
}

// A flood of wrong passwords from one client (each new, so each needs a hash) holds at
// most its share of the queue: another client's check, with nothing cached yet, still
// gets its turn and its answer.
TEST_F(GatekeeperTest, ChecksAreSharedOutByClient) {
  Write("web.yml", "basic_auth_users:\n  user: " + std::string(kCost10Hash) + "\n");
  auto g = OpenQuiet(Path("web.yml"), std::chrono::milliseconds(20000));
  ASSERT_TRUE(g);
  const http::BeforeRoute hook = (*g)->Wrap(nullptr);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> flood;
  std::optional<int> scraper;
  auto ask = [&](const std::string& remote, const std::string& pair, bool is_scraper) {
    http::Request request;
    request.remote_address = remote;
    request.headers.Add("Authorization", Basic(pair));
    http::Admission a = hook(request);
    ASSERT_TRUE(a.later);
    a.later([&, is_scraper](http::Admission d) {
      std::lock_guard lock(mu);
      const int status = d.reply ? d.reply->status : 200;
      if (is_scraper) {
        scraper = status;
      } else {
        flood.push_back(status);
      }
      cv.notify_all();
    });
  };
  constexpr int kFlood = 40;
  for (int i = 0; i < kFlood; ++i) ask("192.0.2.1:" + std::to_string(1000 + i), "user:wrong" + std::to_string(i), false);
  ask("192.0.2.9:4000", "user:bench-password", true);
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30),
                          [&] { return scraper.has_value() && flood.size() == static_cast<std::size_t>(kFlood); }));
  EXPECT_EQ(*scraper, 200);
  EXPECT_GT(std::count(flood.begin(), flood.end(), 503), 0);  // the flood's share is bounded
  EXPECT_EQ(std::count(flood.begin(), flood.end(), 503) + std::count(flood.begin(), flood.end(), 401), kFlood);
}

// Stop does not wait for a hash being computed (here one that takes seconds): it drops
// the check's callback, and the hash ends on its own thread with nothing of the
// gatekeeper left to touch.
TEST_F(GatekeeperTest, StopDoesNotWaitForAHash) {
  constexpr std::string_view kCost16Hash = "$2b$16$abcdefghijklmnopqrstuuLZYjhNQAOdpbzt4WxWlUHjv1wsyH5DG";
  Write("web.yml", "basic_auth_users:\n  user: " + std::string(kHash) + "\n  slow: " + std::string(kCost16Hash) + "\n");
  auto g = OpenQuiet(Path("web.yml"));
  ASSERT_TRUE(g);
  const http::BeforeRoute hook = (*g)->Wrap(nullptr);
  auto token = std::make_shared<int>(0);
  std::atomic<int> answered = 0;
  auto cpu = [] {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  };
  const auto cpu_before = cpu();
  http::Request request;
  request.headers.Add("Authorization", Basic("slow:wrong"));
  http::Admission a = hook(request);
  ASSERT_TRUE(a.later);
  a.later([token, &answered](http::Admission) { ++answered; });
  // The hash is being computed once the process has spent CPU time on it (nothing else
  // here does).
  const auto wait_end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (cpu() - cpu_before < std::chrono::milliseconds(300) && std::chrono::steady_clock::now() < wait_end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(cpu() - cpu_before, std::chrono::milliseconds(300));
  const auto began = std::chrono::steady_clock::now();
  (*g)->Stop();
  g->reset();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(1));
  EXPECT_EQ(answered, 0);
  EXPECT_EQ(token.use_count(), 1);  // the check's callback was released by Stop
}

}  // namespace
}  // namespace conntally::web
