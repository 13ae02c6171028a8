#include "web/basic_auth.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <optional>
#include <string>

#include "web/test_hashes.h"

namespace conntally::web {
namespace {

TEST(BasicAuthTest, ParsesAuthorizationValues) {
  const struct {
    std::string_view value;
    std::optional<Credentials> want;
  } cases[] = {
      {"Basic dXNlcjpwYXNz", Credentials{"user", "pass"}},
      {"basic dXNlcjpwYXNz", Credentials{"user", "pass"}},
      {"BASIC   dXNlcjpwYXNz  ", Credentials{"user", "pass"}},
      {"Basic dXNlcjpwYTpzcw==", Credentials{"user", "pa:ss"}},  // the first colon splits
      {"Basic OnBhc3M=", Credentials{"", "pass"}},
      {"Basic dXNlcjo=", Credentials{"user", ""}},
      {"Basic dQB6OnAAcQ==", Credentials{std::string("u\0z", 3), std::string("p\0q", 3)}},
      {"", std::nullopt},
      {"Basic", std::nullopt},
      {"Basic ", std::nullopt},
      {"Basicdxnlcjpwyxnz", std::nullopt},
      {"Bearer dXNlcjpwYXNz", std::nullopt},
      {"Basic dXNlcnBhc3M=", std::nullopt},     // "userpass": no colon
      {"Basic dXNlcjpwYXNz=", std::nullopt},    // bad length
      {"Basic dXNlcjpwYXN", std::nullopt},      // missing padding
      {"Basic dXNl cjpwYXNz", std::nullopt},    // blank inside
      {"Basic dXNlcjpwYX=z", std::nullopt},     // padding inside
      {"Basic dXNlcjpwYXN*", std::nullopt},     // not the alphabet
      {"Basic dXNlcjpwYXNz, Basic dXNlcjpwYXNz", std::nullopt},  // two fields joined
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseBasicAuthorization(c.value), c.want) << c.value;
  }
}

TEST(BasicAuthTest, BcryptMatchesOnlyTheRightPassword) {
  EXPECT_TRUE(BcryptMatches("s3cret", kHash));
  for (std::string_view wrong :
       {std::string_view(), std::string_view("s3cre"), std::string_view("s3cret "), std::string_view("S3cret"),
        std::string_view("s3cret\0x", 8)}) {
    EXPECT_FALSE(BcryptMatches(wrong, kHash)) << wrong;
  }
  // The $2a$ and $2y$ spellings of the same hash match too; a damaged hash never does.
  std::string other(kHash);
  other[2] = 'y';
  EXPECT_TRUE(BcryptMatches("s3cret", other));
  other[2] = 'a';
  EXPECT_TRUE(BcryptMatches("s3cret", other));
  EXPECT_FALSE(BcryptMatches("s3cret", "$2b$04$abc"));
  EXPECT_FALSE(BcryptMatches("s3cret", ""));
}

TEST(BasicAuthTest, CacheKeysSeparateTheirParts) {
  EXPECT_EQ(AuthCacheKey("u", "p", kHash), AuthCacheKey("u", "p", kHash));
  EXPECT_NE(AuthCacheKey("u", "p", kHash), AuthCacheKey("u", "q", kHash));
  EXPECT_NE(AuthCacheKey("ab", "c", kHash), AuthCacheKey("a", "bc", kHash));
  EXPECT_NE(AuthCacheKey("u", "p", kHash), AuthCacheKey("u", "p", "$2b$04$other"));
}

// The keys are keyed: what the cache holds is no plain digest of its inputs, which could
// be searched for passwords at digest speed.
TEST(BasicAuthTest, CacheKeysNeedTheProcessKey) {
  const std::size_t lengths[3] = {1, 1, kHash.size()};
  std::string input(reinterpret_cast<const char*>(lengths), sizeof lengths);
  input += "up";
  input += kHash;
  CacheKey plain{};
  unsigned int n = 0;
  ASSERT_EQ(EVP_Digest(input.data(), input.size(), plain.data(), &n, EVP_sha256(), nullptr), 1);
  const CacheKey ours = AuthCacheKey("u", "p", kHash);
  EXPECT_NE(ours, plain);

}

TEST(BasicAuthTest, CacheIsBoundedAndFailuresNeverPushOutSuccesses) {
  AuthCache cache(2);
  auto key = [](int i) { return AuthCacheKey(std::to_string(i), "", ""); };
  EXPECT_EQ(cache.Get(key(0)), std::nullopt);
  cache.Put(key(0), true);
  cache.Put(key(1), true);
  for (int i = 100; i < 200; ++i) cache.Put(key(i), false);  // a flood of wrong passwords
  EXPECT_EQ(cache.Get(key(0)), true);
  EXPECT_EQ(cache.Get(key(1)), true);
  EXPECT_EQ(cache.Get(key(100)), std::nullopt);  // the oldest failures went first
  EXPECT_EQ(cache.Get(key(199)), false);
  EXPECT_EQ(cache.Size(), 4u);

  cache.Put(key(1), true);  // again: takes no room, keeps its place
  cache.Put(key(2), true);
  EXPECT_EQ(cache.Get(key(0)), std::nullopt);
  EXPECT_EQ(cache.Get(key(1)), true);
  EXPECT_EQ(cache.Get(key(2)), true);
  cache.Put(key(199), true);  // an outcome that changed moves over
  EXPECT_EQ(cache.Get(key(199)), true);
  EXPECT_EQ(cache.Size(), 3u);
}

}  // namespace
}  // namespace conntally::web
