/*
 * Builds the help text and the roff man page from a FlagSet. Both walk set.flags() in declaration
 * order, skip hidden options, and render each option's left column with LeftText. The help text
 * first measures every left text with DisplayWidth to fix the help column, then wraps each help
 * text with WrapText. The man page passes all text through Roff, and through RoffArgument when it
 * is a macro argument.
 */
#include "flags/usage.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

#include "flags/text_layout.h"
#include "util/quote.h"

namespace conntally::flags {
namespace {

// Left texts this wide or wider stand on a line of their own.
constexpr int kMaxInlineLeftWidth = 30;

// Hidden options are left out of both the help text and the man page.
bool Listed(const Flag& flag) { return !flag.hidden(); }

// Changes only ASCII letters, so bytes of multi-byte characters pass through unchanged.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// "-c, --config=\"x\"", "    --listen=9669", "--[no-]tcp.tcpv6" and so on.
std::string LeftText(const Flag& flag, bool indent_for_short) {
  std::string s;
  // The padding "    " matches the width of "-c, ", so the "--" lines up across rows.
  if (flag.short_letter() != '\0') {
    s = "-";
    s += flag.short_letter();
    s += ", --";
  } else {
    s = indent_for_short ? "    --" : "--";
  }
  if (flag.IsBoolean()) {
    s += "[no-]" + flag.name();
    return s;
  }
  s += flag.name() + "=";
  // Quoting applies only to text defaults: a default of some "default" shows as "some
  // \"default\"".
  if (!flag.has_default()) {
    s += Upper(flag.name());
  } else if (flag.IsText()) {
    util::AppendQuoted(s, flag.default_text());
  } else {
    s += flag.default_text();
  }
  return s;
}

// Text for a roff body line: backslashes and hyphens escaped, a control character at
// the start of a line neutralised, and every character beyond ASCII written as a
// \[uXXXX] escape, so the page is plain ASCII whatever the reader's input encoding.
std::string Roff(std::string_view text) {
  std::string out;
  bool line_start = true;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    // Bytes that are not valid UTF-8 decode as U+FFFD and are written as \[uFFFD].
    if (static_cast<unsigned char>(c) >= 0x80) {
      const Utf8Char ch = DecodeUtf8(text, i);
      out += fmt::format("\\[u{:04X}]", static_cast<std::uint32_t>(ch.c));
      i += ch.len;
      line_start = false;
      continue;
    }
    // At the start of a line, a "." or "'" would be read as a request; the zero-width \& in front
    // makes the line text. line_start is true only at the start of the text and after each line
    // feed.
    if (line_start && (c == '.' || c == '\'')) out += "\\&";
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
    line_start = c == '\n';
    ++i;
  }
  return out;
}

// A quoted macro argument.
std::string RoffArgument(std::string_view text) {
  std::string out = "\"";
  // Escaping happens before quoting, so a double quote becomes \(dq and the argument stays on one
  // line, a line feed being turned into a space; my"tool becomes "my\(dqtool".
  for (char c : Roff(text)) {
    if (c == '"') {
      out += "\\(dq";
    } else if (c == '\n') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

// w is the widest left text under 30 columns; wider ones do not move the column. With the usage
// test's options, "--[no-]quiet" is 12 wide, so the column is 16 and the help texts get 60-16=44
// columns at width 60.
std::string HelpText(const FlagSet& set, int width) {
  std::vector<const Flag*> listed;
  for (const auto& flag : set.flags()) {
    if (Listed(*flag)) listed.push_back(flag.get());
  }
  const bool any_short =
      std::any_of(listed.begin(), listed.end(), [](const Flag* f) { return f->short_letter() != '\0'; });

  struct Row {
    std::string left;
    int left_width;
    const Flag* flag;
  };
  std::vector<Row> rows;
  int w = 0;
  for (const Flag* flag : listed) {
    std::string left = LeftText(*flag, any_short);
    const int left_width = DisplayWidth(left);
    if (left_width < kMaxInlineLeftWidth) w = std::max(w, left_width);
    rows.push_back({std::move(left), left_width, flag});
  }
  const int column = 2 + w + 2;
  const std::string indent(static_cast<std::size_t>(column), ' ');

  std::string out = "usage: " + set.program_name() + " [<flags>]\n\n";
  for (const std::string& line : WrapText(set.description(), width)) out += line + "\n";
  out += "\nFlags:\n";
  for (const Row& row : rows) {
    // At small widths this may be zero or negative; WrapText treats anything below 1 as 1.
    const std::vector<std::string> lines = WrapText(row.flag->help(), width - column);
    out += "  " + row.left;
    std::size_t next = 0;
    // A wide left text keeps the two spaces before its line break, and every help line goes below
    // it, indented to the column.
    if (row.left_width >= kMaxInlineLeftWidth) {
      out += "  \n";
    } else if (!lines.empty()) {
      // Pads the left text to w, then adds the two-space gap, so the first help line starts at the
      // column.
      out.append(static_cast<std::size_t>(w - row.left_width) + 2, ' ');
      out += lines[next++];
      out += "\n";
    } else {
      out += "\n";
    }
    for (; next < lines.size(); ++next) out += indent + lines[next] + "\n";
  }
  out += "\n";
  return out;
}

// The man page gets the untruncated left text, without the short-letter padding. The NAME line
// uses the summary, or else the description up to its first line feed (all of it when there is
// none), and shows nothing after the name when both are empty. DESCRIPTION separates summary and
// description with .PP only when both exist.
std::string ManPage(const FlagSet& set) {
  const std::string& name = set.program_name();
  std::string out = ".TH " + RoffArgument(name) + " 1\n";
  out += ".SH \"NAME\"\n" + Roff(name);
  const std::string& about = set.summary().empty() ? set.description() : set.summary();
  if (!about.empty()) out += " \\- " + Roff(std::string_view(about).substr(0, about.find('\n')));
  out += "\n.SH \"SYNOPSIS\"\n.B " + RoffArgument(name) + "\n[<flags>]\n";
  out += ".SH \"DESCRIPTION\"\n";
  if (!set.summary().empty()) out += Roff(set.summary()) + "\n";
  if (!set.description().empty()) {
    if (!set.summary().empty()) out += ".PP\n";
    out += Roff(set.description()) + "\n";
  }
  out += ".SH \"OPTIONS\"\n";
  for (const auto& flag : set.flags()) {
    if (!Listed(*flag)) continue;
    out += ".TP\n\\fB" + Roff(LeftText(*flag, false)) + "\\fR\n";
    // An option with an empty help text gets its .TP heading and nothing more.
    if (!flag->help().empty()) out += Roff(flag->help()) + "\n";
  }
  return out;
}

}  // namespace conntally::flags
