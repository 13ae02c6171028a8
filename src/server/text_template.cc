/*
 * Turns template text into a tree of nodes once and renders that tree on each call. Parse scans
 * for "{{" and "}}": the text between actions becomes text nodes, and each action is split into
 * words. An "each" or "if" action opens a block on a stack whose bottom entry is the root; "end"
 * pops the block and appends it to the block below. Execute hands the tree to a Renderer, which
 * keeps a stack of record scopes and looks each name up from the innermost scope outward. Both
 * steps report failures as values that carry the template's name and the line where the action
 * starts.
 */
#include "server/text_template.h"

#include <algorithm>
#include <cstddef>
#include <utility>

#include <fmt/format.h>

namespace conntally::server {
namespace {

using Node = TextTemplate::Node;

constexpr std::string_view kOpen = "{{";
constexpr std::string_view kClose = "}}";

// Only these four ASCII characters separate words; any other byte, a vertical tab for example,
// counts as part of a word.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A name is one or more ASCII letters, digits or underscores, so ".Name" or "a-b" is rejected and
// the action is reported as malformed.
bool IsName(std::string_view word) {
  if (word.empty()) return false;
  return std::all_of(word.begin(), word.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// The words of an action, split at spaces.
std::vector<std::string_view> Words(std::string_view action) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < action.size()) {
    while (i < action.size() && IsSpace(action[i])) ++i;
    std::size_t start = i;
    while (i < action.size() && !IsSpace(action[i])) ++i;
    if (i > start) words.push_back(action.substr(start, i - start));
  }
  return words;
}

int CountLines(std::string_view text) { return static_cast<int>(std::count(text.begin(), text.end(), '\n')); }

// Renders nodes with the record scopes given, innermost last.
class Renderer {
 public:
  explicit Renderer(const std::string& name) : name_(name) {}

  // Appends to `out` as it goes. On a failure `out` keeps whatever was already rendered; Execute
  // then drops the partial text and returns only the error.
  util::Status Render(const std::vector<Node>& nodes, std::vector<const TemplateData*>& scopes, std::string& out) {
    for (const Node& node : nodes) {
      switch (node.kind) {
        case Node::Kind::kText:
          out += node.text;
          break;
        case Node::Kind::kField: {
          // The lookup stops at the first scope that holds the name in either map, so a list in an
          // inner record hides an outer text of the same name and causes an error rather than
          // falling through to it.
          const Found found = Lookup(scopes, node.text);
          if (found.text == nullptr) return Fail(node, found.list != nullptr ? "is a list, not a text" : "is not defined");
          out += *found.text;
          break;
        }
        case Node::Kind::kEach:
        case Node::Kind::kIf: {
          const Found found = Lookup(scopes, node.text);
          if (found.list == nullptr) return Fail(node, found.text != nullptr ? "is a text, not a list" : "is not defined");
          // An "if" only tests the list for emptiness; its body renders in the enclosing scopes,
          // with no record pushed.
          if (node.kind == Node::Kind::kIf) {
            if (!found.list->empty()) {
              if (auto s = Render(node.body, scopes, out); !s) return s;
            }
            break;
          }
          // Each record is pushed for its own pass through the body and popped before the status
          // is checked, so on success and on failure alike `scopes` goes back to what the caller
          // passed in.
          for (const TemplateData& record : *found.list) {
            scopes.push_back(&record);
            auto s = Render(node.body, scopes, out);
            scopes.pop_back();
            if (!s) return s;
          }
          break;
        }
      }
    }
    return {};
  }

 private:
  struct Found {
    const std::string* text = nullptr;
    const std::vector<TemplateData>* list = nullptr;
  };

  // Searches scopes from innermost to outermost and, within one scope, checks texts before lists.
  // When the name is in neither map of any scope, both pointers stay null, which callers report as
  // "is not defined".
  static Found Lookup(const std::vector<const TemplateData*>& scopes, std::string_view key) {
    for (auto it = scopes.rbegin(); it != scopes.rend(); ++it) {
      if (auto t = (*it)->texts.find(key); t != (*it)->texts.end()) return {&t->second, nullptr};
      if (auto l = (*it)->lists.find(key); l != (*it)->lists.end()) return {nullptr, &l->second};
    }
    return {};
  }

  std::unexpected<util::Error> Fail(const Node& node, std::string_view what) const {
    return util::Fail(fmt::format("template {}: line {}: {} {}", name_, node.line, node.text, what));
  }

  // Refers to the template's own name, which is valid because a Renderer lives only for the
  // duration of one Execute call.
  const std::string& name_;
};

}  // namespace

util::Result<TextTemplate> TextTemplate::Parse(std::string name, std::string_view text) {
  auto fail = [&name](int line, std::string_view what) {
    return util::Fail(fmt::format("template {}: line {}: {}", name, line, what));
  };
  // The open blocks, outermost first; the top-level node list sits in a root node.
  std::vector<Node> stack(1);
  int line = 1;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t open = text.find(kOpen, pos);
    // The literal runs to the next "{{" or to the end of the text, so a lone "}}" outside an
    // action is kept as plain text.
    const std::string_view literal = text.substr(pos, open == std::string_view::npos ? text.npos : open - pos);
    if (!literal.empty()) stack.back().body.push_back(Node{Node::Kind::kText, std::string(literal), line, {}});
    line += CountLines(literal);
    if (open == std::string_view::npos) break;

    // The search starts after the opening braces and takes the first "}}", so an action can never
    // contain "}}".
    const std::size_t close = text.find(kClose, open + kOpen.size());
    if (close == std::string_view::npos) return fail(line, "unclosed action");
    const std::string_view action = text.substr(open + kOpen.size(), close - open - kOpen.size());
    const std::vector<std::string_view> words = Words(action);
    // The line is recorded before the newlines inside the action are counted, so an action that
    // spans lines is reported at the line where it starts.
    const int action_line = line;
    line += CountLines(action);
    pos = close + kClose.size();

    if (words.empty()) return fail(action_line, "empty action");
    const std::string_view verb = words[0];
    if (verb == "each" || verb == "if") {
      if (words.size() != 2 || !IsName(words[1])) return fail(action_line, fmt::format("malformed {} action", verb));
      // The block starts with an empty body; every node parsed after this one goes into it until
      // the matching "end".
      stack.push_back(Node{verb == "each" ? Node::Kind::kEach : Node::Kind::kIf, std::string(words[1]), action_line, {}});
    } else if (verb == "end") {
      if (words.size() != 1) return fail(action_line, "malformed end action");
      if (stack.size() == 1) return fail(action_line, "end without a block");
      Node block = std::move(stack.back());
      stack.pop_back();
      // After the pop, the new top is the enclosing block or the root, and it takes the finished
      // block as its next node.
      stack.back().body.push_back(std::move(block));
    } else {
      // A field action must be exactly one valid name, so "{{Name Version}}" fails here, and the
      // message quotes the raw action text.
      if (words.size() != 1 || !IsName(verb)) {
        return fail(action_line, fmt::format("malformed action \"{}\"", action));
      }
      stack.back().body.push_back(Node{Node::Kind::kField, std::string(verb), action_line, {}});
    }
  }
  if (stack.size() > 1) {
    const Node& open_block = stack.back();
    return fail(open_block.line, fmt::format("{} {} without its end",
                                             open_block.kind == Node::Kind::kEach ? "each" : "if", open_block.text));
  }
  // The root's body holds the top-level nodes; the root node itself is discarded.
  return TextTemplate(std::move(name), std::move(stack.front().body));
}

// Rendering begins with `data` as the only scope, and the text is returned only if the whole tree
// renders without an error.
util::Result<std::string> TextTemplate::Execute(const TemplateData& data) const {
  std::string out;
  std::vector<const TemplateData*> scopes{&data};
  Renderer renderer(name_);
  if (auto s = renderer.Render(nodes_, scopes, out); !s) return std::unexpected(s.error());
  return out;
}

}  // namespace conntally::server
