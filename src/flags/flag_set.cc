/*
 * Holds the option table and checks declarations. Each builder step on a Flag validates its input,
 * and any bad declaration aborts through DeclarationError. The FlagSet constructor adds the six
 * built-in booleans, each bound to its own slot of built_in_targets_, and hides every one except
 * help. Declare and VersionFlag both go through Add, which checks the name and its uniqueness
 * before appending. FindLong and FindShort scan the options in declaration order.
 */
#include "flags/flag_set.h"

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <utility>

namespace conntally::flags {
namespace {

// Prints "flags: <what>: <name>" to stderr and aborts. The %.*s form is needed because a
// string_view need not end in a null byte.
[[noreturn]] void DeclarationError(std::string_view what, std::string_view name) {
  std::fprintf(stderr, "flags: %.*s: %.*s\n", static_cast<int>(what.size()), what.data(), static_cast<int>(name.size()),
               name.data());
  std::abort();
}

}  // namespace

Flag::Flag(FlagSet* owner, std::string name, std::string help, BuiltIn built_in)
    : owner_(owner), name_(std::move(name)), help_(std::move(help)), built_in_(built_in) {}

Flag& Flag::Short(char letter) {
  if (short_letter_ != '\0') DeclarationError("second short letter for option", name_);
  // Accepts '!' through '~' except '-'. A byte of 0x80 or above is rejected whether char is signed
  // (it is then below ' ') or unsigned (it is then above '~').
  if (letter <= ' ' || letter > '~' || letter == '-') DeclarationError("unusable short letter for option", name_);
  // This flag's own letter is still '\0' here, and FindShort never matches '\0', so the lookup
  // cannot find the flag itself.
  if (owner_->FindShort(letter) != nullptr) DeclarationError("short letter taken twice, again by option", name_);
  short_letter_ = letter;
  return *this;
}

Flag& Flag::Default(std::string text) {
  has_default_ = true;
  default_text_ = std::move(text);
  return *this;
}

Flag& Flag::Hidden() {
  hidden_ = true;
  return *this;
}

Flag& Flag::RecordGiven(bool* given) {
  given_target_ = given;
  return *this;
}

void Flag::Bind(std::unique_ptr<Value> value) {
  // Binding twice aborts here, while Parser::Run aborts on an option that was never bound.
  if (value_ != nullptr) DeclarationError("option bound twice", name_);
  if (value == nullptr) DeclarationError("option bound to nothing", name_);
  value_ = std::move(value);
}

FlagSet::FlagSet() {
  static constexpr struct {
    const char* name;
    const char* help;
    BuiltIn built_in;
  } kBuiltIns[] = {
      {"help", "Show context-sensitive help (also try --help-long and --help-man).", BuiltIn::kHelp},
      {"help-long", "Generate long help.", BuiltIn::kHelpLong},
      {"help-man", "Generate a man page.", BuiltIn::kHelpMan},
      {"completion-bash", "Output possible completions for the given args.", BuiltIn::kCompletionBash},
      {"completion-script-bash", "Generate completion script for bash.", BuiltIn::kCompletionScriptBash},
      {"completion-script-zsh", "Generate completion script for ZSH.", BuiltIn::kCompletionScriptZsh},
  };
  // Ties the table to the array of targets, so a built-in added without growing built_in_targets_
  // fails to compile.
  static_assert(std::size(kBuiltIns) == sizeof built_in_targets_ / sizeof built_in_targets_[0]);
  for (std::size_t i = 0; i < std::size(kBuiltIns); ++i) {
    Flag& flag = Add(std::make_unique<Flag>(this, kBuiltIns[i].name, kBuiltIns[i].help, kBuiltIns[i].built_in));
    // Help is added first, which is what HelpFlag relies on when it returns flags_.front().
    if (kBuiltIns[i].built_in != BuiltIn::kHelp) flag.Hidden();
    flag.Boolean(&built_in_targets_[i]);
  }
}

Flag& FlagSet::VersionFlag(std::string text) {
  version_text_ = std::move(text);
  // A second call aborts in Add as "option declared twice".
  Flag& flag = Add(std::make_unique<Flag>(this, "version", "Show application version.", BuiltIn::kVersion));
  flag.Boolean(&version_target_);
  return flag;
}

Flag& FlagSet::Declare(std::string name, std::string help) {
  return Add(std::make_unique<Flag>(this, std::move(name), std::move(help), BuiltIn::kNone));
}

Flag& FlagSet::Add(std::unique_ptr<Flag> flag) {
  const std::string& name = flag->name();
  // The parser splits "--name=value" at the first '=', so a name containing '=' could never be
  // matched.
  if (name.empty() || name.front() == '-' || name.find('=') != std::string::npos) {
    DeclarationError("unusable option name", name);
  }
  // The duplicate check also covers the built-ins, so Declare("help", ...) aborts.
  if (FindLong(name) != nullptr) DeclarationError("option declared twice", name);
  flags_.push_back(std::move(flag));
  return *flags_.back();
}

Flag* FlagSet::FindLong(std::string_view name) const {
  for (const auto& flag : flags_) {
    if (flag->name() == name) return flag.get();
  }
  return nullptr;
}

Flag* FlagSet::FindShort(char letter) const {
  // '\0' means "no short letter". Without this guard, looking up '\0' would return the first
  // option that has none.
  if (letter == '\0') return nullptr;
  for (const auto& flag : flags_) {
    if (flag->short_letter() == letter) return flag.get();
  }
  return nullptr;
}

}  // namespace conntally::flags
