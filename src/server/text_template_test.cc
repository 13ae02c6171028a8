/*
 * Table-driven tests that parse and execute templates against one fixed data set. They check that
 * values are inserted unescaped, that names resolve through nested blocks, and that parse and
 * execution errors give the exact message and line. The Render helper turns every result into a
 * single string, prefixing failures with "parse error: " or "execute error: ", so each case
 * compares one string with one string.
 */
#include "server/text_template.h"

#include <string>

#include <gtest/gtest.h>

namespace conntally::server {
namespace {

// Builds a record that has texts but no lists, for use as a list element.
TemplateData Record(std::map<std::string, std::string, std::less<>> texts) { return TemplateData{std::move(texts), {}}; }

// A page-like record: a name, links with their own fields, and a list that may be empty.
TemplateData Data() {
  TemplateData d;
  // Version holds markup characters so the tests can show that output is never escaped.
  d.texts = {{"Name", "svc"}, {"Version", "<1&2>"}};
  d.lists["Links"] = {Record({{"Address", "/a?x=1&y=2"}, {"Text", "A"}}), Record({{"Address", "/b"}, {"Text", "B"}})};
  d.lists["Rows"] = {Record({{"Name", "row"}, {"Value", "\"v\""}})};
  // An empty list that exists is distinct from an undefined name: "each" and "if" over it produce
  // nothing, while an undefined name is an error.
  d.lists["Empty"] = {};
  return d;
}

std::string Render(std::string_view text, const TemplateData& data = Data()) {
  auto t = TextTemplate::Parse("t", text);
  if (!t) return "parse error: " + t.error().Text();
  auto out = t->Execute(data);
  if (!out) return "execute error: " + out.error().Text();
  return *out;
}

// Covers literal braces, spaces inside actions, nested blocks and shadowing. In the last case the
// outer "each" supplies Text from each link, while the inner Rows record's Name hides the
// top-level "svc", giving "A" + "row" and then "B" + "row".
TEST(TextTemplateTest, Renders) {
  static const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"", ""},
      {"plain { } }} text", "plain { } }} text"},
      {"<b>{{Name}}</b> {{ Version }}", "<b>svc</b> <1&2>"},  // values verbatim, spaces ignored
      {"[{{each Links}}<a href=\"{{Address}}\">{{Text}}</a>;{{end}}]",
       "[<a href=\"/a?x=1&y=2\">A</a>;<a href=\"/b\">B</a>;]"},
      {"[{{each Empty}}x{{end}}]", "[]"},
      {"{{if Rows}}T{{end}}{{if Empty}}F{{end}}", "T"},
      // Inside a block the record's own fields come first, then the outer names.
      {"{{if Rows}}{{each Rows}}{{Name}}={{Value}} of {{Version}}{{end}}{{end}}", "row=\"v\" of <1&2>"},
      {"{{each Links}}{{each Rows}}{{Text}}{{Name}}{{end}}{{end}}", "ArowBrow"},
  };
  // The template text is streamed into a failing expectation so the broken case can be identified.
  for (const auto& c : cases) EXPECT_EQ(Render(c.text), c.want) << c.text;
}

TEST(TextTemplateTest, ParseErrorsNameTheLine) {
  static const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"a\n{{Name", "template t: line 2: unclosed action"},
      {"{{ }}", "template t: line 1: empty action"},
      {"\n\n{{Name Version}}", "template t: line 3: malformed action \"Name Version\""},
      {"{{.Name}}", "template t: line 1: malformed action \".Name\""},
      {"{{each}}{{end}}", "template t: line 1: malformed each action"},
      {"{{if A B}}{{end}}", "template t: line 1: malformed if action"},
      {"x{{end}}", "template t: line 1: end without a block"},
      {"{{end x}}", "template t: line 1: malformed end action"},
      {"{{each Links}}\n{{if Rows}}{{end}}", "template t: line 1: each Links without its end"},
  };
  for (const auto& c : cases) {
    auto t = TextTemplate::Parse("t", c.text);
    // Stops the current test on success, so error() is never read from a result that holds a
    // value.
    ASSERT_FALSE(t.has_value()) << c.text;
    EXPECT_EQ(t.error().Text(), c.want) << c.text;
  }
}

// These templates all parse; the failures surface only during Execute, when names are resolved
// against the data.
TEST(TextTemplateTest, ExecutionErrors) {
  static const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"\n{{Missing}}", "execute error: template t: line 2: Missing is not defined"},
      {"{{Links}}", "execute error: template t: line 1: Links is a list, not a text"},
      {"{{each Name}}{{end}}", "execute error: template t: line 1: Name is a text, not a list"},
      {"{{if Nope}}{{end}}", "execute error: template t: line 1: Nope is not defined"},
      // A record's fields are gone once its block ends.
      {"{{each Links}}{{end}}{{Address}}", "execute error: template t: line 1: Address is not defined"},
  };
  for (const auto& c : cases) EXPECT_EQ(Render(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace conntally::server
