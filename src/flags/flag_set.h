// FlagSet: the one set of named command-line options of a program, each bound to a
// variable that the declaring module owns.
//
// Options are declared in the order in which the help lists them:
//
//   set.Declare("listen", "Port to listen on").Default("9669").Integer(&listen_port);
//   set.Declare("config", "Configuration file").Short('c').Default("a.yaml").Text(&path);
//
// Parse (parser.h) reads the program's arguments against the set, and only then are the
// bound variables written: every option takes its given value or, when not given, its
// default (a text read by the same reader) or else its zero value. Until then they keep
// whatever their owners initialised them to.
//
// Six built-in boolean options are declared first: help (shown in the listing) and the
// hidden help-long, help-man, completion-bash, completion-script-bash and
// completion-script-zsh. Declaring an option twice, a second short letter, or a name
// or letter already taken is a programming error and aborts.
//
// The set owns its options; references returned by Declare stay valid for the life of
// the set. Not thread-safe: declare and parse on one thread (the bound atomic booleans
// may be read elsewhere).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "flags/value.h"

namespace conntally::flags {

// The built-in options, which stop normal parsing with an output of their own.
enum class BuiltIn {
  kNone,
  kHelp,
  kHelpLong,
  kHelpMan,
  kCompletionBash,
  kCompletionScriptBash,
  kCompletionScriptZsh,
  kVersion,
};

class FlagSet;

class Flag {
 public:
  Flag(FlagSet* owner, std::string name, std::string help, BuiltIn built_in);
  Flag(const Flag&) = delete;
  Flag& operator=(const Flag&) = delete;

  // Builder steps, before parsing.
  Flag& Short(char letter);  // a printable ASCII character other than '-'
  Flag& Default(std::string text);
  Flag& Hidden();
  // After each parse, *given tells whether the option was on the command line.
  Flag& RecordGiven(bool* given);

  // Binds the option to its variable; exactly once per option.
  void Integer(std::int64_t* target) { Bind(IntegerValue(target)); }
  void Text(std::string* target) { Bind(TextValue(target)); }
  void Boolean(bool* target) { Bind(BooleanValue(target)); }
  void Boolean(std::atomic<bool>* target) { Bind(BooleanValue(target)); }
  void Duration(std::chrono::nanoseconds* target) { Bind(DurationValue(target)); }
  void Bind(std::unique_ptr<Value> value);

  const std::string& name() const { return name_; }
  const std::string& help() const { return help_; }
  char short_letter() const { return short_letter_; }  // '\0' when none
  bool has_default() const { return has_default_; }
  const std::string& default_text() const { return default_text_; }
  bool hidden() const { return hidden_; }
  BuiltIn built_in() const { return built_in_; }
  bool IsBoolean() const { return value_ && value_->IsBoolean(); }
  bool IsText() const { return value_ && value_->IsText(); }
  // Whether the last parse that stored values found the option on the command line.
  bool given() const { return given_; }

 private:
  friend class FlagSet;
  friend class Parser;

  FlagSet* owner_;
  std::string name_;
  std::string help_;
  BuiltIn built_in_;
  char short_letter_ = '\0';
  bool has_default_ = false;
  std::string default_text_;
  bool hidden_ = false;
  bool* given_target_ = nullptr;
  bool given_ = false;
  std::unique_ptr<Value> value_;
};

class FlagSet {
 public:
  FlagSet();
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Declares an option named `name` (non-empty, no "=", not starting with "-").
  Flag& Declare(std::string name, std::string help);

  // The built-in help option, to give it a short letter.
  Flag& HelpFlag() { return *flags_.front(); }

  // Declares the boolean option "version", listed where it is declared (last, by
  // convention), which stops parsing like help and writes `text` to standard output.
  Flag& VersionFlag(std::string text);
  const std::string& version_text() const { return version_text_; }

  // The name shown in the usage line, the man page and error lines.
  void SetProgramName(std::string name) { program_name_ = std::move(name); }
  const std::string& program_name() const { return program_name_; }
  // A paragraph printed between the usage line and the options, and in the man page.
  void SetDescription(std::string text) { description_ = std::move(text); }
  const std::string& description() const { return description_; }
  // One line on what the program does, for the man page only: its NAME line reads
  // "<program> \- <summary>" (what whatis and apropos show) and its DESCRIPTION opens
  // with it. The help text leaves it out.
  void SetSummary(std::string text) { summary_ = std::move(text); }
  const std::string& summary() const { return summary_; }

  // All options in declaration order, built-ins first.
  const std::vector<std::unique_ptr<Flag>>& flags() const { return flags_; }
  Flag* FindLong(std::string_view name) const;
  Flag* FindShort(char letter) const;

 private:
  Flag& Add(std::unique_ptr<Flag> flag);

  std::string program_name_;
  std::string description_;
  std::string summary_;
  std::string version_text_;
  bool version_target_ = false;
  std::vector<std::unique_ptr<Flag>> flags_;
  // Targets of the built-in options, which nothing reads.
  bool built_in_targets_[6] = {};
};

}  // namespace conntally::flags
