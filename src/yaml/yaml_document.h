// YAML document: the first document of a YAML text, read into a tree of nodes with the
// document's own structure rules already applied.
//
// Parsing (libyaml) stops at the end of the first document: later documents are neither
// read nor checked. In the tree an alias is the very node its anchor names (nodes are
// shared, never copied); a mapping holds each key once, the last occurrence winning;
// and the merge key "<<" (plain, or tagged !!merge) has been replaced by the entries it
// brings in: from one mapping, or from a sequence of mappings where an earlier one wins
// over a later one, and always below the mapping's own keys, wherever "<<" stands.
//
// Scalars keep the text as written and whether they may be typed implicitly; giving
// them a type is the decoder's work. Hostile input is bounded: collections nested more
// than `max_depth` levels deep, counting the levels that aliases bring in, and aliases
// that would expand the tree past `max_alias_expansion` nodes beyond the nodes actually
// written (a "billion laughs" document) are refused.
//
// Parsing is a pure function of its input. The tree is immutable and owned by the
// shared pointers that refer to it; it may be read from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace conntally::yaml {

struct Node;
using NodePtr = std::shared_ptr<const Node>;

enum class Kind { kScalar, kSequence, kMapping };

struct Entry {
  NodePtr key;
  NodePtr value;
};

struct Node {
  Kind kind = Kind::kScalar;
  // 1-based line on which the node starts (for an alias: where its anchor's node starts).
  std::size_t line = 0;
  // The explicit tag in its short form ("!!int", "!", "!local"), or empty.
  std::string tag;

  // Scalars: the text as written (quotes and escapes already processed), and whether it
  // was written plain and untagged, which makes it eligible for implicit typing.
  std::string value;
  bool plain = false;

  std::vector<NodePtr> items;    // sequences, in order
  std::vector<Entry> entries;    // mappings: merged entries first, then the mapping's own

  // Nodes of the subtree with every alias expanded; 1 for a scalar.
  std::size_t expanded_size = 1;
  // Collection levels of the subtree with every alias expanded; 0 for a scalar.
  std::size_t height = 0;
};

struct Limits {
  std::size_t max_depth = 1000;
  std::size_t max_alias_expansion = 1'000'000;
};

// The root of the first document. Errors:
//   EOF                                             no document at all
//   yaml: line N: <libyaml's description>           a syntax error ("yaml: <description>"
//                                                   when libyaml knows no line)
//   yaml: line N: unknown anchor 'a' referenced
//   yaml: line N: anchor 'a' value contains itself
//   yaml: line N: map merge requires map or sequence of maps as the value
//   yaml: line N: exceeded max depth of 1000
//   yaml: document contains excessive aliasing
util::Result<NodePtr> ParseFirstDocument(std::string_view input, const Limits& limits = {});

}  // namespace conntally::yaml
