/*
 * Turns an Authorization value into user and password through a strict base64 decoder, checks a
 * password by running crypt_r and comparing its output with the hash, and derives cache keys as
 * HMAC-SHA256 of the three inputs' lengths and bytes under a random per-process key. AuthCache
 * keeps two bounded first-in-first-out collections, keys that matched and keys that did not, each
 * a hash set for lookup plus a deque for age, under one mutex.
 */
#include "web/basic_auth.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace conntally::web {
namespace {

bool IsBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Standard base64 with padding, nothing else allowed.
std::optional<std::string> DecodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') ++padding;
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++padding;
  // Only trailing '=' is left out of the alphabet check, so an '=' anywhere else fails it.
  if (!std::all_of(text.begin(), text.end() - static_cast<std::ptrdiff_t>(padding), IsBase64Char)) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  if (text.empty()) return out;
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  // EVP_DecodeBlock writes 3 bytes per group, padding included, so a short count means bad input;
  // the padding bytes are then cut: "dXNlcjo=" gives 6 bytes, then 5, "user:".
  if (n < 0 || static_cast<std::size_t>(n) != out.size()) return std::nullopt;
  out.resize(out.size() - padding);
  return out;
}

}  // namespace

std::optional<Credentials> ParseBasicAuthorization(std::string_view value) {
  constexpr std::string_view kScheme = "basic";
  // At least one character must follow the scheme, which makes rest.front() below defined.
  if (value.size() <= kScheme.size()) return std::nullopt;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    const char c = value[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c) != kScheme[i]) return std::nullopt;
  }
  std::string_view rest = value.substr(kScheme.size());
  if (rest.front() != ' ' && rest.front() != '\t') return std::nullopt;
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t')) rest.remove_suffix(1);
  auto decoded = DecodeBase64(rest);
  if (!decoded) return std::nullopt;
  const std::size_t colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return Credentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

bool BcryptMatches(std::string_view password, std::string_view hash) {
  // crypt_r works on C strings: a NUL inside either cannot match a hash that has none.
  if (password.find('\0') != std::string_view::npos || hash.find('\0') != std::string_view::npos) return false;
  const std::string key(password);
  const std::string setting(hash);
  auto data = std::make_unique<crypt_data>();  // about 32 KiB: not for the stack
  const char* out = crypt_r(key.c_str(), setting.c_str(), data.get());
  // A null result, or one starting with '*', is taken as a failed crypt_r and never a match.
  if (out == nullptr || out[0] == '*') return false;
  const std::size_t n = std::strlen(out);
  // Lengths first, then a constant-time comparison of the whole output with the stored hash.
  return n == setting.size() && CRYPTO_memcmp(out, setting.data(), n) == 0;
}

CacheKey AuthCacheKey(std::string_view user, std::string_view password, std::string_view hash) {
  // The key is drawn once per process and never leaves it: a copy of the cache (a core
  // dump, say) cannot be searched for passwords without it.
  static const std::array<unsigned char, 32> kKey = [] {
    std::array<unsigned char, 32> k{};
    // The initializer runs once even with concurrent callers; without random bytes the process
    // aborts rather than use a predictable key.
    if (RAND_bytes(k.data(), static_cast<int>(k.size())) != 1) {
      std::fputs("conn_tally: no random bytes for the password cache key\n", stderr);
      std::abort();
    }
    return k;
  }();
  struct MacFree {
    void operator()(EVP_MAC* m) const { EVP_MAC_free(m); }
  };
  struct MacCtxFree {
    void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
  };
  static const std::unique_ptr<EVP_MAC, MacFree> kHmac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  // The HMAC algorithm is fetched once and shared; each call makes its own context, so calls share
  // no MAC state.
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(kHmac ? EVP_MAC_CTX_new(kHmac.get()) : nullptr);
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
  // Lengths first, so that no two different triples give the same input.
  const std::size_t lengths[3] = {user.size(), password.size(), hash.size()};
  CacheKey key{};
  std::size_t n = 0;
  const bool ok = ctx && EVP_MAC_init(ctx.get(), kKey.data(), kKey.size(), params) == 1 &&
                  EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(lengths), sizeof lengths) == 1 &&
                  EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(user.data()), user.size()) == 1 &&
                  EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(password.data()), password.size()) == 1 &&
                  EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(hash.data()), hash.size()) == 1 &&
                  EVP_MAC_final(ctx.get(), key.data(), &n, key.size()) == 1 && n == key.size();
  if (!ok) {
    // Without a key the cache would mix answers: fail loudly rather than serve wrong ones.
    std::fputs("conn_tally: HMAC-SHA256 is not available for the password cache\n", stderr);
    std::abort();
  }
  return key;
}

std::size_t AuthCache::KeyHash::operator()(const CacheKey& k) const {
  std::size_t h = 0;
  // The key is an HMAC output, so its first sizeof(size_t) bytes already serve as a well-spread
  // hash.
  std::memcpy(&h, k.data(), sizeof h);
  return h;
}

std::optional<bool> AuthCache::Get(const CacheKey& key) const {
  std::lock_guard lock(mu_);
  // Put keeps a key in at most one of the two sets, so the order of these lookups does not change
  // the answer.
  if (successes_.keys.contains(key)) return true;
  if (failures_.keys.contains(key)) return false;
  return std::nullopt;
}

void AuthCache::Insert(Outcomes& into, const CacheKey& key) {
  // A key already present keeps its place in the order and takes no more room.
  if (!into.keys.insert(key).second) return;
  into.order.push_back(key);
  // Each insert adds one entry, so dropping the single oldest restores the bound: with capacity 2,
  // a third failure removes the first.
  if (into.order.size() > capacity_) {
    into.keys.erase(into.order.front());
    into.order.pop_front();
  }
}

void AuthCache::Put(const CacheKey& key, bool ok) {
  // Capacity 0 turns the cache off without taking the lock.
  if (capacity_ == 0) return;
  std::lock_guard lock(mu_);
  // A key's outcome does not change (the hash is part of it); should it, the newer wins.
  Outcomes& other = ok ? failures_ : successes_;
  // keys and order hold the same members, so find reaches the key; the scan is linear in the
  // capacity.
  if (other.keys.erase(key) != 0) other.order.erase(std::find(other.order.begin(), other.order.end(), key));
  Insert(ok ? successes_ : failures_, key);
}

std::size_t AuthCache::Size() const {
  std::lock_guard lock(mu_);
  // The two sets are disjoint, so the sum counts each key once.
  return successes_.keys.size() + failures_.keys.size();
}

}  // namespace conntally::web
