#include "yaml/yaml_document.h"

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace conntally::yaml {
namespace {

// A compact form of a tree: scalars as their text with their line ("a@2"), sequences as
// [..], mappings as {k: v, ..}.
std::string Show(const Node& n) {
  switch (n.kind) {
    case Kind::kScalar:
      return fmt::format("{}@{}", n.value, n.line);
    case Kind::kSequence: {
      std::string s = "[";
      for (const auto& item : n.items) s += (s.size() > 1 ? ", " : "") + Show(*item);
      return s + "]";
    }
    case Kind::kMapping: {
      std::string s = "{";
      for (const auto& e : n.entries) s += (s.size() > 1 ? ", " : "") + Show(*e.key) + ": " + Show(*e.value);
      return s + "}";
    }
  }
  return "?";
}

std::string Parse(std::string_view doc, const Limits& limits = {}) {
  auto root = ParseFirstDocument(doc, limits);
  return root ? Show(**root) : "error: " + root.error().Text();
}

TEST(YamlDocument, BuildsTheFirstDocumentWithItsStructureRules) {
  static const struct {
    std::string_view doc;
    std::string_view tree;
  } cases[] = {
      {"a: 1\nb:\n  - x\n  - 'y'\n", "{a@1: 1@1, b@2: [x@3, y@4]}"},
      {"---\n", "@2"},  // the empty scalar starts where the line break ends
      {"first\n---\nsecond: [\n", "first@1"},  // the second document is never parsed
      // Aliases name their anchored node, with its line.
      {"a: &x 1\nb: *x\n", "{a@1: 1@1, b@2: 1@1}"},
      {"a: &x 1\na2: &x 2\nb: *x\n", "{a@1: 1@1, a2@2: 2@2, b@3: 2@2}"},  // the latest anchor
      // Repeated keys: one entry, the last, where it last occurs.
      {"a: 1\nb: 2\na: 3\n", "{b@2: 2@2, a@3: 3@3}"},
      {"'a': 1\na: 2\n", "{a@2: 2@2}"},
      // Merges: below the mapping's own keys whichever comes first; earlier sources win.
      {"m: &m {a: 1, b: 1}\nx: {b: 2, <<: *m}\n", "{m@1: {a@1: 1@1, b@1: 1@1}, x@2: {a@1: 1@1, b@2: 2@2}}"},
      {"- &p {a: p, b: p}\n- &q {b: q, c: q}\n- {<<: [*p, *q], c: own}\n",
       "[{a@1: p@1, b@1: p@1}, {b@2: q@2, c@2: q@2}, {a@1: p@1, b@1: p@1, c@3: own@3}]"},
      {"x: {<<: {a: 1}, <<: {a: 2}}\n", "{x@1: {a@1: 2@1}}"},  // a repeated merge key: the last wins
      {"x: {'<<': {a: 1}}\n", "{x@1: {<<@1: {a@1: 1@1}}}"},      // a quoted "<<" is an ordinary key
      {"x: {!!merge '<<': {a: 1}}\n", "{x@1: {a@1: 1@1}}"},
  };
  for (const auto& c : cases) EXPECT_EQ(Parse(c.doc), c.tree) << c.doc;
}

TEST(YamlDocument, RefusesBrokenAndHostileDocuments) {
  static const struct {
    std::string_view doc;
    std::string_view error;
  } cases[] = {
      {"", "error: EOF"},
      {"# comment\n", "error: EOF"},
      {"a:\n  - 1\n  b: 2\n", "error: yaml: line 3: did not find expected '-' indicator"},
      {"a: 'open\n", "error: yaml: line 2: found unexpected end of stream"},
      {"a: \xff\n", "error: yaml: invalid leading UTF-8 octet"},
      {"\xff\xfe\x61", "error: yaml: incomplete UTF-16 character"},
      {"a: *x\n", "error: yaml: line 1: unknown anchor 'x' referenced"},
      {"a: &x\n  - 1\n  - *x\n", "error: yaml: line 3: anchor 'x' value contains itself"},
      {"a: {<<: 1}\n", "error: yaml: line 1: map merge requires map or sequence of maps as the value"},
      {"s: &s 1\na:\n  <<: [*s]\n", "error: yaml: line 3: map merge requires map or sequence of maps as the value"},
      {"a: {<<: }\n", "error: yaml: line 1: map merge requires map or sequence of maps as the value"},
  };
  for (const auto& c : cases) EXPECT_EQ(Parse(c.doc), c.error) << c.doc;
}

TEST(YamlDocument, BoundsNestingDepth) {
  const Limits limits{.max_depth = 3, .max_alias_expansion = 100};
  EXPECT_EQ(Parse("[[[x]]]", limits), "[[[x@1]]]");
  EXPECT_EQ(Parse("a:\n  b:\n    - [x]\n", limits), "error: yaml: line 3: exceeded max depth of 3");

  // Levels brought in by an alias count where the alias stands.
  EXPECT_EQ(Parse("a: &a [x]\nb: [*a]\n", limits), "{a@1: [x@1], b@2: [[x@1]]}");
  EXPECT_EQ(Parse("a: &a [[x]]\nb: [*a]\n", limits), "error: yaml: line 2: exceeded max depth of 3");

  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_EQ(Parse(deep), "error: yaml: line 1: exceeded max depth of 1000");
}

TEST(YamlDocument, BoundsAliasExpansionNotDocumentSize) {
  const Limits limits{.max_depth = 10, .max_alias_expansion = 4};
  // Written nodes never count: a long sequence without aliases is fine.
  EXPECT_EQ(Parse("[1, 2, 3, 4, 5, 6, 7, 8]", limits), "[1@1, 2@1, 3@1, 4@1, 5@1, 6@1, 7@1, 8@1]");
  // Each alias adds its target's expanded size: three expansions of a 1-node scalar fit,
  // five of them do not; a 3-node mapping twice does not either.
  EXPECT_TRUE(ParseFirstDocument("- &a 1\n- *a\n- *a\n- *a\n- *a\n", limits));
  EXPECT_EQ(Parse("- &a 1\n- *a\n- *a\n- *a\n- *a\n- *a\n", limits),
            "error: yaml: document contains excessive aliasing");
  EXPECT_EQ(Parse("- &m {k: v}\n- *m\n- *m\n", limits), "error: yaml: document contains excessive aliasing");
}

TEST(YamlDocument, RefusesAliasBombs) {
  // Nine levels of ten aliases each would expand to 10^9 nodes.
  std::string bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 10; ++i) {
    bomb += fmt::format("a{}: &a{} [", i, i);
    for (int k = 0; k < 10; ++k) bomb += fmt::format("{}*a{}", k ? ", " : "", i - 1);
    bomb += "]\n";
  }
  // The same through merges: every level merges the one below ten times.
  std::string merges = "m0: &m0 {a: 1, b: 2}\n";
  for (int i = 1; i < 10; ++i) {
    merges += fmt::format("m{}: &m{} {{c{}: 1, <<: [", i, i, i);
    for (int k = 0; k < 10; ++k) merges += fmt::format("{}*m{}", k ? ", " : "", i - 1);
    merges += "]}\n";
  }
  for (const std::string& doc : {bomb, merges}) {
    EXPECT_EQ(Parse(doc), "error: yaml: document contains excessive aliasing");
  }
}

}  // namespace
}  // namespace conntally::yaml
