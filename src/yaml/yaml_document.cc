#include "yaml/yaml_document.h"

#include <yaml.h>

#include <algorithm>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

namespace conntally::yaml {
namespace {

constexpr std::string_view kStandardTagPrefix = "tag:yaml.org,2002:";

// Owns a libyaml parser reading from a buffer that must outlive it.
class Parser {
 public:
  explicit Parser(std::string_view input) : ok_(yaml_parser_initialize(&parser_) != 0) {
    static const unsigned char kEmpty[1] = {0};
    const auto* bytes = input.empty() ? kEmpty : reinterpret_cast<const unsigned char*>(input.data());
    if (ok_) yaml_parser_set_input_string(&parser_, bytes, input.size());
  }
  ~Parser() {
    if (ok_) yaml_parser_delete(&parser_);
  }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  bool ok() const { return ok_; }
  yaml_parser_t* get() { return &parser_; }

 private:
  yaml_parser_t parser_;
  bool ok_;
};

// Owns one parsed event.
class Event {
 public:
  Event() = default;
  ~Event() { Release(); }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Parses the next event; false on a parse error.
  bool Next(yaml_parser_t* parser) {
    Release();
    filled_ = yaml_parser_parse(parser, &event_) != 0;
    return filled_;
  }
  const yaml_event_t& operator*() const { return event_; }
  const yaml_event_t* operator->() const { return &event_; }

 private:
  void Release() {
    if (filled_) yaml_event_delete(&event_);
    filled_ = false;
  }

  yaml_event_t event_{};
  bool filled_ = false;
};

std::string_view Text(const yaml_char_t* s) {
  return s == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(s));
}

// "tag:yaml.org,2002:int" is written "!!int"; other tags stay as they are.
std::string ShortTag(const yaml_char_t* tag) {
  std::string_view t = Text(tag);
  if (t.starts_with(kStandardTagPrefix)) return "!!" + std::string(t.substr(kStandardTagPrefix.size()));
  return std::string(t);
}

std::size_t LineOf(const yaml_event_t& e) { return e.start_mark.line + 1; }

std::unexpected<util::Error> FailAt(std::size_t line, std::string_view what) {
  return util::Fail(fmt::format("yaml: line {}: {}", line, what));
}

std::unexpected<util::Error> ParseError(const yaml_parser_t& p) {
  if (p.error == YAML_MEMORY_ERROR) return util::Fail("yaml: out of memory");
  const std::string_view problem =
      p.problem != nullptr ? std::string_view(p.problem) : "unknown problem parsing YAML content";
  if (p.error == YAML_SCANNER_ERROR || p.error == YAML_PARSER_ERROR) {
    return FailAt(p.problem_mark.line + 1, problem);
  }
  // Reader errors (bad encoding) know a byte offset but no line.
  return util::Fail(fmt::format("yaml: {}", problem));
}

bool IsMergeKey(const Node& key) {
  return key.kind == Kind::kScalar && key.value == "<<" && (key.plain || key.tag == "!!merge");
}

class Builder {
 public:
  explicit Builder(const Limits& limits) : limits_(limits) {}

  util::Result<NodePtr> Run(std::string_view input) {
    Parser parser(input);
    if (!parser.ok()) return util::Fail("yaml: out of memory");
    Event event;
    bool in_document = false;
    for (;;) {
      if (!event.Next(parser.get())) return ParseError(*parser.get());
      util::Status step;
      switch (event->type) {
        case YAML_STREAM_END_EVENT:
          return util::Fail("EOF");  // the stream ended before any document
        case YAML_DOCUMENT_START_EVENT:
          in_document = true;
          break;
        case YAML_DOCUMENT_END_EVENT:
          if (in_document && root_) return root_;  // later documents are not read
          break;
        case YAML_ALIAS_EVENT:
          step = Alias(*event);
          break;
        case YAML_SCALAR_EVENT:
          step = Scalar(*event);
          break;
        case YAML_SEQUENCE_START_EVENT:
        case YAML_MAPPING_START_EVENT:
          step = Open(*event);
          break;
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT:
          step = Close();
          break;
        default:
          break;
      }
      if (!step) return std::unexpected(step.error());
    }
  }

 private:
  struct Frame {
    std::shared_ptr<Node> node;
    std::string anchor;
    NodePtr pending_key;          // mappings: a key waiting for its value
    std::vector<Entry> own;       // mappings: their own entries, in order
    std::vector<NodePtr> merges;  // mappings: the values of their merge keys, in order
  };

  std::unexpected<util::Error> TooDeep(const yaml_event_t& e) const {
    return FailAt(LineOf(e), fmt::format("exceeded max depth of {}", limits_.max_depth));
  }

  util::Status Scalar(const yaml_event_t& e) {
    auto node = std::make_shared<Node>();
    node->kind = Kind::kScalar;
    node->line = LineOf(e);
    node->tag = ShortTag(e.data.scalar.tag);
    node->value.assign(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
    node->plain = e.data.scalar.plain_implicit != 0;
    ++written_;
    if (e.data.scalar.anchor != nullptr) anchors_[std::string(Text(e.data.scalar.anchor))] = node;
    return Add(std::move(node));
  }

  util::Status Alias(const yaml_event_t& e) {
    const std::string name(Text(e.data.alias.anchor));
    auto it = anchors_.find(name);
    if (it == anchors_.end()) return FailAt(LineOf(e), fmt::format("unknown anchor '{}' referenced", name));
    if (!it->second) return FailAt(LineOf(e), fmt::format("anchor '{}' value contains itself", name));
    // The aliased levels count where the alias stands, so no path through the tree,
    // and no chain of destructors freeing it, is longer than max_depth collections.
    if (stack_.size() + it->second->height > limits_.max_depth) return TooDeep(e);
    return Add(it->second);
  }

  util::Status Open(const yaml_event_t& e) {
    if (stack_.size() >= limits_.max_depth) return TooDeep(e);
    const bool mapping = e.type == YAML_MAPPING_START_EVENT;
    Frame frame;
    frame.node = std::make_shared<Node>();
    frame.node->kind = mapping ? Kind::kMapping : Kind::kSequence;
    frame.node->line = LineOf(e);
    frame.node->height = 1;
    frame.node->tag = ShortTag(mapping ? e.data.mapping_start.tag : e.data.sequence_start.tag);
    frame.anchor = std::string(Text(mapping ? e.data.mapping_start.anchor : e.data.sequence_start.anchor));
    // Until the node is complete its anchor names nothing that an alias may use.
    if (!frame.anchor.empty()) anchors_[frame.anchor] = nullptr;
    ++written_;
    stack_.push_back(std::move(frame));
    return {};
  }

  util::Status Close() {
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    if (frame.node->kind == Kind::kMapping) {
      if (auto done = FinishMapping(frame); !done) return done;
    }
    if (!frame.anchor.empty()) anchors_[frame.anchor] = frame.node;
    return Add(std::move(frame.node));
  }

  // Hands a finished node to the collection being built, or makes it the root.
  util::Status Add(NodePtr child) {
    if (stack_.empty()) {
      root_ = std::move(child);
      return {};
    }
    Frame& top = stack_.back();
    const std::size_t size = child->expanded_size;
    top.node->height = std::max(top.node->height, child->height + 1);
    if (top.node->kind == Kind::kSequence) {
      top.node->items.push_back(std::move(child));
    } else if (!top.pending_key) {
      top.pending_key = std::move(child);
    } else if (IsMergeKey(*top.pending_key)) {
      top.merges.push_back(std::move(child));
      top.pending_key.reset();
    } else {
      top.own.push_back(Entry{std::move(top.pending_key), std::move(child)});
      top.pending_key.reset();
    }
    // Every node is counted once per place it appears: aliases count their whole target.
    top.node->expanded_size += size;
    if (top.node->expanded_size > written_ + limits_.max_alias_expansion) {
      return util::Fail("yaml: document contains excessive aliasing");
    }
    return {};
  }

  // Settles the entries of a complete mapping: merged entries below its own, and each
  // scalar key once, at the place of its last occurrence.
  static util::Status FinishMapping(Frame& frame) {
    std::vector<Entry> entries;
    std::vector<bool> superseded;
    std::unordered_map<std::string_view, std::size_t> last;  // views into key nodes held by `entries`
    auto put = [&](const Entry& e) {
      if (e.key->kind == Kind::kScalar) {
        auto [it, inserted] = last.try_emplace(e.key->value, entries.size());
        if (!inserted) {
          superseded[it->second] = true;
          it->second = entries.size();
        }
      }
      entries.push_back(e);
      superseded.push_back(false);
    };

    for (const NodePtr& source : frame.merges) {
      if (source->kind == Kind::kMapping) {
        for (const Entry& e : source->entries) put(e);
        continue;
      }
      bool all_mappings = source->kind == Kind::kSequence;
      for (const NodePtr& item : source->items) all_mappings = all_mappings && item->kind == Kind::kMapping;
      if (!all_mappings) return FailAt(source->line, "map merge requires map or sequence of maps as the value");
      // An earlier mapping of the sequence wins over a later one: apply them last to first.
      for (auto it = source->items.rbegin(); it != source->items.rend(); ++it) {
        for (const Entry& e : (*it)->entries) put(e);
      }
    }
    for (const Entry& e : frame.own) put(e);

    auto& out = frame.node->entries;
    out.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (!superseded[i]) out.push_back(std::move(entries[i]));
    }
    return {};
  }

  const Limits limits_;
  std::vector<Frame> stack_;
  std::unordered_map<std::string, NodePtr> anchors_;  // null while the anchored node is open
  NodePtr root_;
  std::size_t written_ = 0;  // nodes written in the text (aliases excluded)
};

}  // namespace

util::Result<NodePtr> ParseFirstDocument(std::string_view input, const Limits& limits) {
  return Builder(limits).Run(input);
}

}  // namespace conntally::yaml
