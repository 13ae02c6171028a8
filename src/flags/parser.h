// Parsing: the program's arguments read against a FlagSet, from tokens to stored values.
//
// Tokens, left to right: after "--" every argument is positional; "--name" and
// "--name=value" name a long option; "-" alone is a short option with an empty name;
// "-x..." names the short option x, whose value (when it takes one) is the rest of the
// argument (-cfile, -c=x gives "=x"), while after a boolean letter the rest is read as
// further letters (-hX is -h -X); "@file" is replaced by the lines of that file, one
// argument a line, lines beginning with "#" skipped (a line beginning with "@" is taken
// as it stands, so no file expands itself or another); everything else is positional.
//
// Matching: an unknown long name that begins with "no-" names the boolean option after
// it, set to false; a boolean option takes no value and a value after "=" on it is
// refused as positional; any other option takes its value from its own argument or else
// from the next one, which must not begin with "-". Positional arguments are refused.
//
// When everything matched and a built-in option is among the options set to true (the
// first in command-line order wins), parsing stops there and nothing is stored: help is
// given even when a value would not read. Otherwise every option that was not given
// takes its default (or its zero value) and then the given values are stored in
// command-line order; an option given twice is refused. The first failure ends parsing
// with its message, the text shown after "<program>: error: ".
//
// "--completion-bash" among the arguments (before any "--") switches to completion: the
// other arguments are returned as the words typed so far, nothing else is read.
//
// Time and memory are linear in the size of the arguments and of the files named;
// an argument file may hold at most kMaxArgumentFileBytes. Not thread-safe (one parse
// at a time per set).
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "flags/flag_set.h"
#include "util/error.h"

namespace conntally::flags {

inline constexpr std::size_t kMaxArgumentFileBytes = std::size_t{1} << 20;

struct ParseResult {
  enum class Outcome {
    kParsed,   // every option stored
    kError,    // `error` holds the message
    kBuiltIn,  // `built_in` was requested
  };
  Outcome outcome = Outcome::kParsed;
  std::string error;
  BuiltIn built_in = BuiltIn::kNone;
  std::vector<std::string> completion_words;  // for BuiltIn::kCompletionBash
};

// How an "@file" argument is read: the file's whole contents, or the complete message
// of the failure.
using ArgumentsFileReader = std::function<util::Result<std::string>(const std::string& path)>;

// Reads the file from the file system. Errors, with the path in double quotes:
//   failed to open arguments file "<path>": <system error text>
//   failed to read arguments from "<path>": <system error text>
//   failed to read arguments from "<path>": larger than <kMaxArgumentFileBytes> bytes
util::Result<std::string> ReadArgumentsFile(const std::string& path);

// Reads `args` (the program's arguments without the program path) against `set`.
// Tests and fuzzers may pass a reader that never touches the file system.
ParseResult Parse(FlagSet& set, std::span<const std::string> args,
                  const ArgumentsFileReader& read_file = ReadArgumentsFile);

}  // namespace conntally::flags
