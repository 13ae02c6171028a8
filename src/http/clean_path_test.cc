#include "http/clean_path.h"

#include <gtest/gtest.h>

namespace conntally::http {
namespace {

TEST(CleanPath, Table) {
  static const struct {
    const char* in;
    const char* want;
  } cases[] = {
      // Already clean.
      {"/", "/"},
      {"/abc", "/abc"},
      {"/a/b/c", "/a/b/c"},
      {"/abc/", "/abc/"},
      {"/a/b/c/", "/a/b/c/"},
      // Empty and unrooted.
      {"", "/"},
      {"abc", "/abc"},
      {"a/b/", "/a/b/"},
      // Repeated slashes.
      {"//", "/"},
      {"///abc", "/abc"},
      {"/abc//", "/abc/"},
      {"/a//b///c", "/a/b/c"},
      // "." segments.
      {"/.", "/"},
      {"/./", "/"},
      {"/abc/.", "/abc"},
      {"/abc/./def", "/abc/def"},
      {"/./abc/./", "/abc/"},
      // ".." segments, never above the root.
      {"/..", "/"},
      {"/../", "/"},
      {"/../../abc", "/abc"},
      {"/abc/..", "/"},
      {"/abc/../", "/"},
      {"/abc/def/..", "/abc"},
      {"/abc/def/../", "/abc/"},
      {"/abc/def/../../..", "/"},
      {"/abc/./../def", "/def"},
      {"/a/b/../../c/./d/", "/c/d/"},
      // Names that only look special, and bytes taken as they come.
      {"/...", "/..."},
      {"/.abc/..def", "/.abc/..def"},
      {"/%2e%2e/x", "/%2e%2e/x"},
      {"/a%2F/b", "/a%2F/b"},
      {"/\\evil", "/\\evil"},
      // Crafted targets never yield a path a browser reads as another host.
      {"//evil.example/x", "/evil.example/x"},
      {"///evil.example", "/evil.example"},
      {"/..//evil.example", "/evil.example"},
      {"/.//evil.example/", "/evil.example/"},
  };
  for (const auto& c : cases) {
    const std::string got = CleanPath(c.in);
    EXPECT_EQ(got, c.want) << "CleanPath(\"" << c.in << "\")";
    EXPECT_FALSE(got.starts_with("//")) << c.in;
    EXPECT_EQ(CleanPath(got), got) << "not idempotent for \"" << c.in << "\"";
  }
}

}  // namespace
}  // namespace conntally::http
