// Fuzz target: arbitrary bytes as the program's command line, and as an "@file" of
// arguments, against the program's own option set.
//
// The input split at NUL bytes is argv: program path first, then the arguments, run
// through the whole decision (parse, help, manual page, completion) as main takes it, but
// without ending the process. "@args" among them reads the input itself, NULs as line
// breaks, from a reader in memory. Then the input is the contents of an arguments file
// read from the file system, and the parse must equal that of its lines given directly
// (when no line would be read differently there: "@..." or "--completion-bash"), down to
// every stored value.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/options.h"
#include "check.h"
#include "config/options.h"
#include "flags/command_line.h"
#include "flags/flag_set.h"
#include "flags/parser.h"
#include "memory_file.h"
#include "metrics/tcp_options.h"
#include "server/ratelimit_options.h"
#include "util/duration.h"

namespace {

using namespace conntally;

std::vector<std::string> Split(std::string_view text, char sep) {
  std::vector<std::string> parts;
  for (;;) {
    const std::size_t at = text.find(sep);
    parts.emplace_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// Every stored option value as one text.
std::string Values() {
  return std::to_string(app::ListenOption()) + (app::ListenGiven() ? "+" : "-") + "|" + config::ConfigOption() +
         "|" + config::WebListenAddressOption() + "|" + config::WebTelemetryPathOption() + "|" +
         std::to_string(metrics::TcpV6Option()) + std::to_string(metrics::TcpSimpleOption()) + "|" +
         std::to_string(metrics::TcpPortOption()) + "|" + std::to_string(metrics::TcpDurationOption()) + "|" +
         util::DurationText(server::RateLimitIntervalOption()) + "|" +
         std::to_string(server::RateLimitSizeOption()) + std::to_string(server::UseRateLimitOption());
}

struct Outcome {
  flags::ParseResult result;
  std::string values;  // after a successful parse
};

Outcome ParseWith(std::span<const std::string> args, const flags::ArgumentsFileReader& reader) {
  flags::FlagSet set;
  app::DeclareOptions(set);
  set.SetProgramName("conn_tally");
  Outcome o;
  o.result = flags::Parse(set, args, reader);
  if (o.result.outcome == flags::ParseResult::Outcome::kParsed) o.values = Values();
  return o;
}

void CheckReply(const flags::Reply& reply, const std::string& program) {
  if (reply.proceed) {
    FUZZ_CHECK(reply.exit_status == 0 && reply.out.empty() && reply.err.empty());
    return;
  }
  FUZZ_CHECK(reply.exit_status == 0 || reply.exit_status == 1);
  if (reply.exit_status == 1) {
    const std::string prefix = program + ": error: ";
    const std::string_view suffix = ", try --help\n";
    FUZZ_CHECK(reply.out.empty());
    FUZZ_CHECK(reply.err.starts_with(prefix) && reply.err.ends_with(suffix));
    FUZZ_CHECK(reply.err.size() >= prefix.size() + suffix.size());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto* file = new fuzz::MemoryFile();
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // The command line, as main receives it.
  {
    std::vector<std::string> argv = Split(input, '\0');
    const std::vector<std::string> args(argv.begin() + 1, argv.end());
    std::string lines(input);
    for (char& c : lines) {
      if (c == '\0') c = '\n';
    }
    const flags::ArgumentsFileReader reader = [&lines](const std::string& path) -> util::Result<std::string> {
      if (path == "args") return lines;
      return util::Fail("failed to open arguments file \"" + path + "\": No such file or directory");
    };
    const int width = static_cast<int>(size % 160) + 1;

    flags::FlagSet set;
    app::DeclareOptions(set);
    set.SetProgramName(flags::ProgramName(argv.front()));
    const flags::Reply reply = flags::Evaluate(set, args, [width](int) { return width; }, reader);
    CheckReply(reply, set.program_name());
  }

  // An arguments file read from the file system against the same lines given directly.
  {
    file->Write(input);
    const std::vector<std::string> at_file = {"@" + file->path()};
    const Outcome from_file = ParseWith(at_file, flags::ReadArgumentsFile);

    std::vector<std::string> lines;
    bool direct_differs = false;
    if (!input.empty()) {
      std::string_view rest = input;
      if (rest.back() == '\n') rest.remove_suffix(1);
      for (std::string line : Split(rest, '\n')) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty() && line.front() == '#') continue;
        if (line.starts_with("@") || line == "--completion-bash") direct_differs = true;
        lines.push_back(std::move(line));
      }
    }
    if (!direct_differs) {
      const Outcome direct = ParseWith(lines, [](const std::string&) -> util::Result<std::string> {
        return util::Fail("no file expected");
      });
      FUZZ_CHECK(from_file.result.outcome == direct.result.outcome);
      FUZZ_CHECK(from_file.result.error == direct.result.error);
      FUZZ_CHECK(from_file.result.built_in == direct.result.built_in);
      FUZZ_CHECK(from_file.values == direct.values);
    }
  }
  return 0;
}
