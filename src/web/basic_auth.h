// Basic authentication pieces: reading the Authorization field, checking a password
// against a bcrypt hash, and remembering the outcome of checks.
//
// The check runs the system's crypt_r, the only place a password meets a hash; it takes
// tens of milliseconds by design, hence the cache. The cache keys are HMAC-SHA256 of
// user, password and hash together under a key drawn at random once per process, so the
// cache holds no password, a copy of it (a core dump) cannot be searched for passwords at
// hash speed, and a changed hash never meets an old answer.
//
// ParseBasicAuthorization and BcryptMatches are pure functions, safe from any thread.
// AuthCache is safe to share between threads.
#pragma once

#include <array>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace conntally::web {

struct Credentials {
  std::string user;
  std::string password;

  friend bool operator==(const Credentials&, const Credentials&) = default;
};

// The user and password of an Authorization field value "Basic <base64 of user:password>"
// (the scheme's name in any case, then blanks, then standard base64 with its padding);
// none for anything else, also when the decoded text holds no ":".
std::optional<Credentials> ParseBasicAuthorization(std::string_view value);

// Whether crypt_r of `password` under `hash` (its salt and cost) gives `hash` back.
bool BcryptMatches(std::string_view password, std::string_view hash);

using CacheKey = std::array<unsigned char, 32>;

CacheKey AuthCacheKey(std::string_view user, std::string_view password, std::string_view hash);

// Outcomes of checks: at most `capacity` successes and, apart from them, at most
// `capacity` failures; within each, the oldest goes first. Failed checks, which anyone
// can cause, never push out a success.
class AuthCache {
 public:
  explicit AuthCache(std::size_t capacity) : capacity_(capacity) {}

  std::optional<bool> Get(const CacheKey& key) const;
  void Put(const CacheKey& key, bool ok);
  std::size_t Size() const;

 private:
  struct KeyHash {
    std::size_t operator()(const CacheKey& k) const;
  };
  struct Outcomes {
    std::unordered_set<CacheKey, KeyHash> keys;
    std::deque<CacheKey> order;  // oldest first
  };
  void Insert(Outcomes& into, const CacheKey& key);

  const std::size_t capacity_;
  mutable std::mutex mu_;
  Outcomes successes_;
  Outcomes failures_;
};

}  // namespace conntally::web
