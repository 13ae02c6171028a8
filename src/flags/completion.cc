#include "flags/completion.h"

#include <vector>

namespace conntally::flags {
namespace {

// The program name as one single-quoted shell word.
std::string ShellQuoted(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// The program name as part of a shell function name: "_" and the name, each character
// other than an ASCII letter, digit or "_" replaced by "_".
std::string FunctionStem(std::string_view program) {
  std::string out = "_";
  for (char c : program) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    out += plain ? c : '_';
  }
  return out;
}

// The program name for a comment line: control characters, which could end the
// comment, become '?'.
std::string CommentSafe(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return out;
}

}  // namespace

std::string BashCompletionScript(std::string_view program) {
  const std::string fn = FunctionStem(program) + "_completion";
  return "# bash completion for " + CommentSafe(program) + "; load it with: source <(" +
         ShellQuoted(CommentSafe(program)) + " --completion-script-bash)\n" + fn +
         "() {\n"
         "  local cur=\"${COMP_WORDS[COMP_CWORD]}\"\n"
         "  local candidates\n"
         "  candidates=$(\"${COMP_WORDS[0]}\" --completion-bash \"${COMP_WORDS[@]:1:COMP_CWORD-1}\" 2>/dev/null)\n"
         "  COMPREPLY=($(compgen -W \"${candidates}\" -- \"${cur}\"))\n"
         "}\n"
         "complete -o default -F " +
         fn + " " + ShellQuoted(program) + "\n";
}

std::string ZshCompletionScript(std::string_view program) {
  // The function is named as zsh's completion files are, "_" and the command, so the
  // script serves both ways: as the file of that name in $fpath, which compinit binds
  // by its #compdef line and autoloads at the first completion (the file's text is then
  // the function's body: it defines the function anew and runs it), and sourced, when
  // it binds the function itself.
  const std::string fn = FunctionStem(program);
  const std::string safe = CommentSafe(program);
  return "#compdef " + safe +
         "\n"
         "# zsh completion for " +
         safe + ": install it as the file " + fn + " in a directory of $fpath, or load it after compinit with:\n" +
         "#   source <(" + ShellQuoted(safe) + " --completion-script-zsh)\n" + fn +
         "() {\n"
         "  local -a candidates\n"
         "  candidates=(${(f)\"$(\"${words[1]}\" --completion-bash \"${(@)words[2,CURRENT-1]}\" 2>/dev/null)\"})\n"
         "  if (( ${#candidates} )); then\n"
         "    compadd -- \"${candidates[@]}\"\n"
         "  else\n"
         "    _files\n"
         "  fi\n"
         "}\n"
         "if [[ ${funcstack[1]} == " + fn + " ]]; then\n"
         "  " + fn + " \"$@\"\n"
         "else\n"
         "  compdef " + fn + " " + ShellQuoted(program) + "\n"
         "fi\n";
}

std::string CompletionCandidates(const FlagSet& set, std::span<const std::string> words) {
  std::vector<const Flag*> on_line;
  bool awaiting_value = false;
  for (const std::string& word : words) {
    if (word == "=") continue;  // bash splits "--config=x" into "--config", "=", "x"
    if (awaiting_value) {
      awaiting_value = false;
      continue;
    }
    if (word == "--") return "";
    if (word.starts_with("--")) {
      const std::string_view body = std::string_view(word).substr(2);
      const std::size_t eq = body.find('=');
      const std::string_view name = body.substr(0, eq);
      const Flag* flag = set.FindLong(name);
      if (flag == nullptr && name.starts_with("no-")) {
        flag = set.FindLong(name.substr(3));
        if (flag != nullptr && !flag->IsBoolean()) flag = nullptr;
      }
      if (flag == nullptr) continue;
      on_line.push_back(flag);
      awaiting_value = !flag->IsBoolean() && eq == std::string_view::npos;
    } else if (word.size() > 1 && word[0] == '-') {
      for (std::size_t i = 1; i < word.size(); ++i) {
        const Flag* flag = set.FindShort(word[i]);
        if (flag == nullptr) break;
        on_line.push_back(flag);
        if (!flag->IsBoolean()) {
          awaiting_value = i + 1 == word.size();
          break;
        }
      }
    }
  }
  if (awaiting_value) return "";

  std::string out;
  for (const auto& flag : set.flags()) {
    if (flag->hidden()) continue;
    bool given = false;
    for (const Flag* f : on_line) given = given || f == flag.get();
    if (!given) out += "--" + flag->name() + "\n";
  }
  return out;
}

}  // namespace conntally::flags
