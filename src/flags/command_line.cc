/*
 * Turns a process's arguments into a decision and carries it out. Evaluate runs the parser and
 * maps its outcome to a Reply: go on, status 1 with one error line, or status 0 with help, manual,
 * completion or version text. ParseOrExit and ExitOnVersion build the argument list from argv,
 * write the reply with raw write calls and end the process with _Exit. Help width comes from an
 * injected function, which ParseOrExit backs with COLUMNS and the terminal size of the descriptor
 * the help goes to.
 */
#include "flags/command_line.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "flags/completion.h"
#include "flags/parser.h"
#include "flags/usage.h"

namespace conntally::flags {
namespace {

constexpr int kDefaultWidth = 80;

int TerminalColumns(int fd) {
  winsize ws{};
  // A descriptor that is not a terminal fails the ioctl and gives 0, which OutputWidth reads as no
  // terminal.
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_col;
}

void WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

Reply Evaluate(FlagSet& set, std::span<const std::string> args, const OutputWidthFn& output_width,
               const ArgumentsFileReader& read_file) {
  const ParseResult result = Parse(set, args, read_file);
  Reply reply;
  switch (result.outcome) {
    case ParseResult::Outcome::kParsed:
      return reply;
    case ParseResult::Outcome::kError:
      reply.proceed = false;
      reply.exit_status = 1;
      reply.err = set.program_name() + ": error: " + result.error + ", try --help\n";
      return reply;
    case ParseResult::Outcome::kBuiltIn:
      break;
  }
  reply.proceed = false;
  reply.exit_status = 0;
  switch (result.built_in) {
    case BuiltIn::kHelp:
      // The short help goes to standard error, so its width is measured on descriptor 2, while
      // --help-long goes to standard output and is measured on descriptor 1.
      reply.err = HelpText(set, output_width(2));
      break;
    case BuiltIn::kHelpLong:
      reply.out = HelpText(set, output_width(1));
      break;
    case BuiltIn::kHelpMan:
      reply.out = ManPage(set);
      break;
    case BuiltIn::kCompletionBash:
      reply.out = CompletionCandidates(set, result.completion_words);
      break;
    case BuiltIn::kCompletionScriptBash:
      reply.out = BashCompletionScript(set.program_name());
      break;
    case BuiltIn::kCompletionScriptZsh:
      reply.out = ZshCompletionScript(set.program_name());
      break;
    case BuiltIn::kVersion:
      reply.out = set.version_text();
      break;
    case BuiltIn::kNone:
      break;
  }
  return reply;
}

int OutputWidth(const char* columns, int terminal_columns) {
  if (columns != nullptr) {
    const std::string_view text(columns);
    int value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Only a whole positive number counts. In "12x" parsing stops early, "0" and "-5" fail the
    // sign check, and a value too big for int sets an error. Each of these falls back to the
    // terminal width, or 80.
    if (ec == std::errc() && end == text.data() + text.size() && value > 0) return value;
  }
  return terminal_columns > 0 ? terminal_columns : kDefaultWidth;
}

std::string ProgramName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

void ExitOnVersion(FlagSet& set, int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i] != nullptr ? argv[i] : "");
  const ParseResult result = Parse(set, args, ReadArgumentsFile);
  // An error or any other built-in returns silently here and is reported later by ParseOrExit.
  if (result.outcome != ParseResult::Outcome::kBuiltIn || result.built_in != BuiltIn::kVersion) return;
  std::fflush(nullptr);
  WriteAll(1, set.version_text());
  std::_Exit(0);
}

void ParseOrExit(FlagSet& set, int argc, const char* const* argv) {
  set.SetProgramName(ProgramName(argc > 0 && argv[0] != nullptr ? argv[0] : ""));
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i] != nullptr ? argv[i] : "");
  const Reply reply =
      Evaluate(set, args, [](int fd) { return OutputWidth(std::getenv("COLUMNS"), TerminalColumns(fd)); });
  if (reply.proceed) return;
  std::fflush(nullptr);  // whatever stdio holds goes out before our text
  WriteAll(1, reply.out);
  WriteAll(2, reply.err);
  std::_Exit(reply.exit_status);
}

}  // namespace conntally::flags
