#include "web/watcher.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "http/test_certs.h"
#include "web/test_files.h"
#include "web/test_hashes.h"

namespace conntally::web {
namespace {

// "s3cret" at cost 4; the others only have the form of bcrypt hashes.
constexpr std::string_view kHash4 = kHash;
constexpr std::string_view kHash10 = "$2b$10$abcdefghijklmnopqrstuuLZYjhNQAOdpbzt4WxWlUHjv1wsyH5DG";
constexpr std::string_view kHash13 = "$2b$13$abcdefghijklmnopqrstuuLZYjhNQAOdpbzt4WxWlUHjv1wsyH5DG";
const std::string kTls = "tls_server_config: {cert_file: server.crt, key_file: server.key}\n";

std::string Users(std::vector<std::pair<std::string, std::string_view>> users) {
  std::string out = "basic_auth_users:\n";
  for (const auto& [name, hash] : users) out += "  " + name + ": " + std::string(hash) + "\n";
  return out;
}

class WatcherTest : public testing::FilesTest {
 protected:
  void WriteKeyPair(const std::string& cn) {
    const auto pair = http::testing::SelfSigned(cn);
    Write("server.crt", pair.cert_pem);
    Write("server.key", pair.key_pem);
  }

  std::unique_ptr<Watcher> Open(std::function<std::time_t()> now = nullptr) {
    auto w = Watcher::Open(Path("web.yml"), [this](LogLevel level, std::string_view text) {
      logs_.emplace_back(level, std::string(text));
    }, std::move(now));
    EXPECT_TRUE(w) << w.error().Text();
    return w ? std::move(*w) : nullptr;
  }

  // The lines logged since the last call.
  std::vector<std::pair<LogLevel, std::string>> TakeLogs() { return std::exchange(logs_, {}); }

  std::vector<std::pair<LogLevel, std::string>> logs_;
};

TEST_F(WatcherTest, ReloadsChangedFilesAndKeepsTheLastGoodState) {
  WriteKeyPair("first");
  Write("web.yml", kTls + Users({{"user", kHash4}}));
  auto w = Open();
  ASSERT_TRUE(w);
  const auto first = w->Current();
  ASSERT_TRUE(first->tls);
  EXPECT_FALSE(w->Check());
  EXPECT_EQ(w->Current(), first);  // nothing changed: the same state
  TakeLogs();

  // A rotation caught half-done (new certificate, old key) is not published.
  const auto second = http::testing::SelfSigned("second");
  Write("server.crt", second.cert_pem);
  EXPECT_FALSE(w->Check());
  EXPECT_EQ(w->Current(), first);
  EXPECT_FALSE(w->Stats().last_reload_successful);
  auto logs = TakeLogs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].first, LogLevel::kError);
  EXPECT_TRUE(logs[0].second.starts_with("web config reload failed, the last good settings stay: key_file \"" +
                                          Path("server.key") + "\": key values mismatch"))
      << logs[0].second;
  Write("server.crt", second.cert_pem);  // the same failure again is not logged again
  EXPECT_FALSE(w->Check());
  EXPECT_TRUE(TakeLogs().empty());

  Write("server.key", second.key_pem);
  EXPECT_TRUE(w->Check());
  const auto rotated = w->Current();
  EXPECT_NE(rotated->tls, first->tls);
  EXPECT_EQ(rotated->files.cert, second.cert_pem);
  EXPECT_TRUE(w->Stats().last_reload_successful);
  logs = TakeLogs();
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(logs.back(), std::make_pair(LogLevel::kInfo, "web config file " + Path("web.yml") + " reloaded"));

  // Users change; the handshakes stay as they were.
  Write("web.yml", kTls + Users({{"user", kHash4}, {"other", kHash4}}));
  EXPECT_TRUE(w->Check());
  EXPECT_EQ(w->Current()->config.users.size(), 2u);
  EXPECT_EQ(w->Current()->tls, rotated->tls);
  TakeLogs();

  // A file that cannot be read or decoded keeps the state too.
  Write("web.yml", "tls_server_config: [");
  EXPECT_FALSE(w->Check());
  EXPECT_EQ(w->Current()->config.users.size(), 2u);
  logs = TakeLogs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_NE(logs[0].second.find("yaml: line"), std::string::npos) << logs[0].second;
}

TEST_F(WatcherTest, ReloadNeverTakesProtectionAway) {
  WriteKeyPair("a");
  const std::string users = Users({{"user", kHash4}});
  const struct {
    std::string initial;
    std::string changed;
    std::string reason;
  } cases[] = {
      {users, "", "basic_auth_users is empty"},  // caught truncated by an editor
      {users, "basic_auth_users:\n", "basic_auth_users is empty"},  // caught cut short
      {users, "basic_auth_users:\n  us", "basic_auth_users must be a mapping"},
      {users, "# comment\n", "basic_auth_users is empty"},
      {users, kTls + users, "tls_server_config was added"},
      {kTls + users, users, "tls_server_config was removed"},
      {kTls, "", "tls_server_config was removed"},
  };
  for (const auto& c : cases) {
    Write("web.yml", c.initial);
    auto w = Open();
    ASSERT_TRUE(w);
    const auto before = w->Current();
    TakeLogs();
    Write("web.yml", c.changed);
    EXPECT_FALSE(w->Check()) << c.changed;
    EXPECT_EQ(w->Current(), before) << c.changed;
    const auto logs = TakeLogs();
    ASSERT_EQ(logs.size(), 1u) << c.changed;
    EXPECT_NE(logs[0].second.find(c.reason), std::string::npos) << logs[0].second;
  }

  // What may change does.
  Write("web.yml", users);
  auto w = Open();
  Write("web.yml", Users({{"user", kHash10}}));
  EXPECT_TRUE(w->Check());
  EXPECT_EQ(w->Current()->config.users[0].second, kHash10);
}

// What a handshake checks is fixed at start: a reload that would check less is refused
// like a bad file; one that checks as much or more, or changes only material, publishes.
TEST_F(WatcherTest, ReloadNeverWeakensTls) {
  WriteKeyPair("a");
  Write("ca.crt", http::testing::SelfSigned("ca").cert_pem);
  const std::string head = "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n";
  const std::string strict = head +
                             "  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: ca.crt\n"
                             "  client_allowed_sans: [a.example, b.example]\n  min_version: TLS12\n"
                             "  cipher_suites: [TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256, TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256]\n";
  const std::string sans_line = "  client_allowed_sans: [a.example, b.example]\n";
  auto replace_in = [](std::string out, std::string_view from, std::string_view to) {
    const std::size_t at = out.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) out.replace(at, from.size(), to);
    return out;
  };
  auto replace = [&](std::string_view from, std::string_view to) { return replace_in(strict, from, to); };
  // The types that do not verify take no allowed names.
  const std::string no_sans = replace(sans_line, "");
  const struct {
    std::string initial;
    std::string changed;
    const char* reason;  // null: published
  } cases[] = {
      // Refused.
      {no_sans, replace_in(no_sans, "  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: ca.crt\n", ""),
       "client_auth_type changed"},
      {no_sans, replace_in(no_sans, "  client_auth_type: RequireAndVerifyClientCert\n", ""),
       "client_ca_file is set but client_auth_type is NoClientCert (the default)"},
      {no_sans, replace_in(no_sans, "RequireAndVerifyClientCert", "RequestClientCert"),
       "client_auth_type changed from RequireAndVerifyClientCert to RequestClientCert"},
      {no_sans, replace_in(no_sans, "RequireAndVerifyClientCert", "RequireAnyClientCert"), "client_auth_type changed"},
      {strict, replace("RequireAndVerifyClientCert", "VerifyClientCertIfGiven"), "client_auth_type changed"},
      {head + "  client_auth_type: RequireAnyClientCert\n  client_ca_file: ca.crt\n",
       head + "  client_auth_type: RequireAnyClientCert\n", "client_ca_file (or client_ca) was removed"},
      // Without a CA a verifying type trusts the system's store: naming one, or no longer
      // naming one, changes what is trusted.
      {no_sans, replace_in(no_sans, "  client_ca_file: ca.crt\n", ""), "client_ca_file (or client_ca) was removed"},
      {replace_in(no_sans, "  client_ca_file: ca.crt\n", ""), no_sans, "client_ca_file (or client_ca) was added"},
      {strict, replace(sans_line, ""), "client_allowed_sans was removed"},
      {strict, replace("b.example]", "b.example, c.example]"), "client_allowed_sans gained \"c.example\""},
      {strict, replace("TLS12", "TLS10"), "min_version was lowered from TLS12 to TLS10"},
      {strict, replace(", TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256]", ", TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA]"),
       "cipher_suites gained \"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA\""},
      {strict, replace("  cipher_suites: [TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256, TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256]\n", ""),
       "cipher_suites gained"},  // no list: the default list, which is wider
      // Published.
      {strict, replace(sans_line, "  client_allowed_sans: [b.example]\n"), nullptr},
      {no_sans, strict, nullptr},  // names added: fewer certificates pass
      {strict, replace("TLS12", "TLS13"), nullptr},
      {strict, replace(", TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256]", ", TLS_AES_128_GCM_SHA256]"), nullptr},
      {strict, replace("  client_ca_file: ca.crt\n", "  client_ca_file: other-ca.crt\n"), nullptr},
      {strict, strict + Users({{"user", kHash4}}), nullptr},
  };
  Write("other-ca.crt", http::testing::SelfSigned("other").cert_pem);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.changed);
    Write("web.yml", c.initial);
    auto w = Open();
    ASSERT_TRUE(w);
    const auto before = w->Current();
    TakeLogs();
    Write("web.yml", c.changed);
    EXPECT_EQ(w->Check(), c.reason == nullptr);
    const auto logs = TakeLogs();
    if (c.reason) {
      EXPECT_EQ(w->Current(), before);
      ASSERT_EQ(logs.size(), 1u);
      EXPECT_NE(logs[0].second.find(c.reason), std::string::npos) << logs[0].second;
      EXPECT_FALSE(w->Stats().last_reload_successful);
      // Logged once while the file stays so.
      Write("web.yml", c.changed);
      EXPECT_FALSE(w->Check());
      EXPECT_TRUE(TakeLogs().empty());
    } else {
      EXPECT_NE(w->Current(), before);
    }
  }

  // From no client certificates, the type is still fixed; material reloads.
  Write("web.yml", head);
  auto w = Open();
  ASSERT_TRUE(w);
  Write("web.yml", head + "  client_auth_type: RequireAnyClientCert\n");
  EXPECT_FALSE(w->Check());
  WriteKeyPair("b");
  Write("web.yml", head);
  EXPECT_TRUE(w->Check());
  EXPECT_NE(w->Current()->files.cert.find("BEGIN CERTIFICATE"), std::string::npos);
}

// A FIFO (or anything else but a regular file) where a named file was is a bad load like
// any other, found at once: nothing waits for a writer, neither a check nor the stop.
TEST_F(WatcherTest, AFifoInPlaceOfAFileIsRefusedWithoutWaiting) {
  WriteKeyPair("a");
  Write("web.yml", kTls + Users({{"user", kHash4}}));
  auto w = Open();
  ASSERT_TRUE(w);
  const auto first = w->Current();
  TakeLogs();
  // The watcher's own thread meets the FIFO, and stops at once while it is there.
  w->Start(std::chrono::milliseconds(5));
  std::filesystem::rename(dir_ / "server.crt", dir_ / "server.crt.kept");
  ASSERT_EQ(::mkfifo(Path("server.crt").c_str(), 0600), 0);
  for (int i = 0; i < 1000 && w->Stats().last_reload_successful; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  w->Stop();
  EXPECT_FALSE(w->Stats().last_reload_successful);
  EXPECT_EQ(w->Current(), first);
  auto logs = TakeLogs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].second, "web config reload failed, the last good settings stay: read " + Path("server.crt") +
                                ": a FIFO, not a regular file");
  EXPECT_FALSE(w->Check());  // still there: no wait, and the same reason is not logged again
  EXPECT_TRUE(TakeLogs().empty());

  // The file back and a user added: both apply at the next check.
  std::filesystem::remove(dir_ / "server.crt");
  std::filesystem::rename(dir_ / "server.crt.kept", dir_ / "server.crt");
  Write("web.yml", kTls + Users({{"user", kHash4}, {"other", kHash4}}));
  EXPECT_TRUE(w->Check());
  EXPECT_EQ(w->Current()->config.users.size(), 2u);
  EXPECT_EQ(w->Current()->tls, first->tls);

  // A FIFO as the configuration file itself refuses the start.
  ASSERT_EQ(::mkfifo(Path("fifo.yml").c_str(), 0600), 0);
  auto refused = Watcher::Open(Path("fifo.yml"), nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "read " + Path("fifo.yml") + ": a FIFO, not a regular file");
}

TEST_F(WatcherTest, Warnings) {
  WriteKeyPair("a");
  const std::time_t real = std::time(nullptr);  // the certificate is valid for a day from now
  const std::time_t day = 86400;
  const struct {
    std::time_t now;
    std::string config;
    std::vector<std::string> warnings;  // parts of each warning, in order
  } cases[] = {
      {real - 30 * day, kTls + Users({{"a", kHash4}, {"b", kHash4}}), {}},
      {real + 3600, kTls, {"the certificate " + Path("server.crt") + " expires in 0 days, at "}},
      {real - 10 * day + 3600, kTls, {"expires in 10 days"}},
      {real + 2 * day, kTls, {"the certificate " + Path("server.crt") + " expired at "}},
      {real, Users({{"a", kHash4}, {"b", kHash10}}), {"the users' bcrypt costs differ (4 to 10)"}},
      {real, Users({{"a", kHash13}, {"b", kHash13}}), {"user \"a\" has bcrypt cost 13, above 12", "user \"b\""}},
  };
  for (const auto& c : cases) {
    Write("web.yml", c.config);
    auto w = Open([now = c.now] { return now; });
    ASSERT_TRUE(w);
    const auto logs = TakeLogs();
    ASSERT_EQ(logs.size(), c.warnings.size()) << c.config << (logs.empty() ? "" : logs[0].second);
    for (std::size_t i = 0; i < logs.size(); ++i) {
      EXPECT_EQ(logs[i].first, LogLevel::kWarn);
      EXPECT_NE(logs[i].second.find(c.warnings[i]), std::string::npos) << logs[i].second;
    }
  }

  // A reload warns again only when the certificate changed.
  Write("web.yml", kTls + Users({{"a", kHash4}}));
  auto w = Open();
  EXPECT_EQ(TakeLogs().size(), 1u);
  Write("web.yml", kTls + Users({{"b", kHash4}}));
  EXPECT_TRUE(w->Check());
  EXPECT_EQ(TakeLogs().size(), 1u);  // "reloaded" only
  WriteKeyPair("b");
  EXPECT_TRUE(w->Check());
  EXPECT_EQ(TakeLogs().size(), 2u);
}

TEST_F(WatcherTest, StateAndStats) {
  WriteKeyPair("a");
  Write("web.yml", kTls + Users({{"cheap", kHash4}, {"dear", kHash13}, {"mid", kHash10}}));
  auto w = Open([] { return std::time_t{1700000000}; });
  ASSERT_TRUE(w);
  // Unknown names are checked at the costliest user's cost.
  EXPECT_TRUE(w->Current()->unknown_user_hash.starts_with("$2b$13$"));
  EXPECT_TRUE(IsBcryptHash(w->Current()->unknown_user_hash));
  const WatcherStats stats = w->Stats();
  EXPECT_TRUE(stats.last_reload_successful);
  EXPECT_EQ(stats.last_reload_success_time_seconds, 1700000000.0);
  ASSERT_TRUE(stats.certificate_not_after_seconds);
  EXPECT_NEAR(*stats.certificate_not_after_seconds, static_cast<double>(std::time(nullptr) + 86400), 120);

  Write("web.yml", Users({{"x", kHash4}}));
  auto plain = Open();
  EXPECT_FALSE(plain->Stats().certificate_not_after_seconds);
  EXPECT_TRUE(plain->Current()->unknown_user_hash.starts_with("$2b$04$"));
}

TEST_F(WatcherTest, InlinePemNeedsNoFiles) {
  const auto pair = http::testing::SelfSigned("inline");
  auto indent = [](const std::string& pem) {
    std::string out;
    for (char c : pem) {
      out += c;
      if (c == '\n') out += "    ";
    }
    return out;
  };
  Write("web.yml", "tls_server_config:\n  cert: |\n    " + indent(pair.cert_pem) + "\n  key: |\n    " +
                       indent(pair.key_pem) + "\n");
  auto w = Open();
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->Current()->tls);
  EXPECT_EQ(w->Current()->files.cert, pair.cert_pem);
}

TEST_F(WatcherTest, StartChecksOnItsOwnThread) {
  Write("web.yml", Users({{"a", kHash4}}));
  auto w = Open();
  ASSERT_TRUE(w);
  w->Start(std::chrono::milliseconds(20));
  Write("web.yml", Users({{"b", kHash4}}));
  for (int i = 0; i < 500 && w->Current()->config.users[0].first != "b"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(w->Current()->config.users[0].first, "b");
  w->Stop();
}

}  // namespace
}  // namespace conntally::web
