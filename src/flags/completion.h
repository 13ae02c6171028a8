// Shell completion for a FlagSet's program: the bash and zsh scripts, and the candidates
// that the program prints for them.
//
// Each script registers a completion function for the program name. The function runs
// the program as typed with "--completion-bash" followed by the complete words before
// the cursor, and offers the printed candidates that match the word under the cursor;
// when the program prints none, the shell completes file names. The bash script is
// sourced. The zsh script ("#compdef <program>", function _<program>) is either sourced
// after compinit or installed as the file _<program> in a directory of $fpath (such as
// /usr/share/zsh/vendor-completions), where compinit finds and autoloads it.
//
// Candidates are the listed (not hidden) options not yet on the line, each as "--" and
// its long name, one per line. There are none while an option waits for its value
// ("--config", "-c", or "--config" followed by "=", as bash splits the word) and none
// after "--". Pure functions; safe from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "flags/flag_set.h"

namespace conntally::flags {

std::string BashCompletionScript(std::string_view program);

std::string ZshCompletionScript(std::string_view program);

std::string CompletionCandidates(const FlagSet& set, std::span<const std::string> words);

}  // namespace conntally::flags
