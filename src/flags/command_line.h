// The command line of a process: its arguments parsed against a FlagSet, and what the
// process then writes and whether it goes on.
//
// Evaluate is the whole decision as a value, for tests; ParseOrExit is the edge that
// main calls. A parse error gives the one line "<program>: error: <message>, try --help"
// on standard error and status 1. --help (and its short letter) gives the help text on
// standard error, --help-long the help text on standard output, --help-man the manual
// page, --completion-script-bash and --completion-script-zsh the scripts,
// --completion-bash the candidates and --version (when declared) the version text, all
// with status 0.
//
// Help is laid out for the output width: COLUMNS when it holds a positive integer, else
// the column count of the terminal that the help goes to, else 80.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "flags/flag_set.h"
#include "flags/parser.h"

namespace conntally::flags {

struct Reply {
  bool proceed = true;  // the values are stored; nothing to write
  int exit_status = 0;  // when !proceed
  std::string out;      // for standard output
  std::string err;      // for standard error
};

// The output width for help written to file descriptor fd (1 or 2).
using OutputWidthFn = std::function<int(int fd)>;

// Parses `args` (without the program path) against `set`, whose program name is set.
Reply Evaluate(FlagSet& set, std::span<const std::string> args, const OutputWidthFn& output_width,
               const ArgumentsFileReader& read_file = ReadArgumentsFile);

// The output width given COLUMNS (null when unset) and the terminal's column count
// (0 when not a terminal).
int OutputWidth(const char* columns, int terminal_columns);

// The last element of a program path: "/usr/bin/conn_tally" gives "conn_tally";
// trailing slashes are ignored, an empty path gives "." and a path of slashes "/".
std::string ProgramName(std::string_view path);

// Sets the program name from argv[0], parses argv[1..] and returns when the program
// goes on. Otherwise writes the reply and ends the process at once with its status
// (_Exit after flushing, so threads started earlier never see static destructors run).
void ParseOrExit(FlagSet& set, int argc, const char* const* argv);

// When the arguments ask for the version before any other built-in option and hold no
// error, writes the version text to standard output and ends the process with status 0,
// before the program starts anything. Otherwise returns; the arguments may have been
// stored, and ParseOrExit stores them again.
void ExitOnVersion(FlagSet& set, int argc, const char* const* argv);

}  // namespace conntally::flags
