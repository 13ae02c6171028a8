// TextTemplate: a minimal text-template engine that inserts values verbatim.
//
// A template is text with actions in double braces:
//   {{Field}}            inserts the text named Field
//   {{each List}}...{{end}}  emits the body once per record of List, in order; inside the
//                        body a name is looked up in the record first, then outward
//   {{if List}}...{{end}}    emits the body once when List holds at least one record
// Spaces inside the braces are ignored. Nothing is escaped: a value reaches the output
// byte for byte, markup characters included. Parse errors (an unclosed action, an empty
// or malformed one, an end without a block, a block without its end) and execution errors
// (an unknown name, a list where a text is wanted or the reverse) are returned as values
// naming the template and the line of the action.
//
// A parsed TextTemplate is immutable and may be executed from any number of threads.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace conntally::server {

// What a template is executed on: named texts and named lists of records.
struct TemplateData {
  std::map<std::string, std::string, std::less<>> texts;
  std::map<std::string, std::vector<TemplateData>, std::less<>> lists;
};

class TextTemplate {
 public:
  // Parses `text` as the template called `name` (the name appears in error texts).
  static util::Result<TextTemplate> Parse(std::string name, std::string_view text);

  // Renders the template on `data`.
  util::Result<std::string> Execute(const TemplateData& data) const;

  const std::string& name() const { return name_; }

  // One piece of a parsed template.
  struct Node {
    enum class Kind { kText, kField, kEach, kIf };
    Kind kind = Kind::kText;
    std::string text;  // kText: the literal text; otherwise the name in the action
    int line = 0;      // the line of the action, from 1
    std::vector<Node> body;  // kEach, kIf
  };

 private:
  TextTemplate(std::string name, std::vector<Node> nodes) : name_(std::move(name)), nodes_(std::move(nodes)) {}

  std::string name_;
  std::vector<Node> nodes_;
};

}  // namespace conntally::server
