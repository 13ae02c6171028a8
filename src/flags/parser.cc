/*
 * Turns the argument list into option values in two phases. Run first checks that every option is
 * bound, and answers a completion request before doing anything else. It then reads arguments
 * through ArgumentStream, which splices in the lines of "@file" arguments, and matches each
 * argument with MatchLong or MatchShorts. Those record the first mention of every option in
 * matches_. If a built-in was switched on, Run reports it and stores nothing. Otherwise Store
 * applies defaults and the given values. Any error ends the run with a Failure result that carries
 * one message.
 */
#include "flags/parser.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "util/path_check.h"
#include "util/quote.h"

namespace conntally::flags {
namespace {

// The GNU strerror_r may return a static string instead of buf. Copying the result into a
// std::string before buf goes out of scope covers both cases.
std::string SystemErrorText(int errnum) {
  char buf[256];
  return strerror_r(errnum, buf, sizeof buf);  // GNU form: returns the text
}

// The program's arguments with "@file" arguments replaced by the lines of their files.
class ArgumentStream {
 public:
  enum class Status { kArgument, kEnd, kError };

  ArgumentStream(std::span<const std::string> args, const ArgumentsFileReader& read_file)
      : args_(args), read_file_(read_file) {}

  // The lines of an expanded file are handed out before the next argument is read, and they are
  // never themselves expanded, so "@x" inside a file stays literal. The loop repeats because an
  // expanded file can yield no lines at all.
  Status Next(std::string* out, std::string* error) {
    while (true) {
      if (next_line_ < lines_.size()) {
        *out = std::move(lines_[next_line_++]);
        return Status::kArgument;
      }
      if (next_arg_ == args_.size()) return Status::kEnd;
      const std::string& arg = args_[next_arg_++];
      if (options_ended_ || arg.empty() || arg.front() != '@') {
        *out = arg;
        return Status::kArgument;
      }
      if (arg.size() == 1) {
        *error = "expected @ file to expand arguments from";
        return Status::kError;
      }
      if (!Expand(arg.substr(1), error)) return Status::kError;
    }
  }

  // After "--": further "@" arguments are positional, not file names.
  void EndOptions() { options_ended_ = true; }

 private:
  // Splits the file at '\n', drops one trailing '\r' from each line and skips lines that start
  // with '#'. Empty lines are kept as empty arguments. For example, "a\r\n#c\n\nb" yields "a", "",
  // "b". A final newline adds no empty line. Clearing lines_ is safe because Next calls Expand
  // only after the previous lines are used up.
  bool Expand(const std::string& path, std::string* error) {
    const util::Result<std::string> contents = read_file_(path);
    if (!contents) {
      *error = contents.error().Text();
      return false;
    }
    lines_.clear();
    next_line_ = 0;
    std::string_view rest = *contents;
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!line.empty() && line.front() == '#') continue;
      lines_.emplace_back(line);
    }
    return true;
  }

  std::span<const std::string> args_;
  const ArgumentsFileReader& read_file_;
  std::size_t next_arg_ = 0;
  std::vector<std::string> lines_;
  std::size_t next_line_ = 0;
  bool options_ended_ = false;
};

// The length of the character at the start of s: a whole UTF-8 sequence when one is
// there, else one byte.
std::size_t FirstCharLength(std::string_view s) {
  // The caller guarantees that s is not empty. For example, bytes C3 A9 give 2, but C3 followed by
  // 'a' gives 1.
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 1;
  if (len > s.size()) return 1;
  for (std::size_t i = 1; i < len; ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return 1;
  }
  return len;
}

ParseResult Failure(std::string message) {
  ParseResult r;
  r.outcome = ParseResult::Outcome::kError;
  r.error = std::move(message);
  return r;
}

}  // namespace

util::Result<std::string> ReadArgumentsFile(const std::string& path) {
  const auto open_error = [&](int errnum) {
    std::string message = "failed to open arguments file ";
    util::AppendQuoted(message, path);
    return util::Fail(message + ": " + SystemErrorText(errnum));
  };
  const auto read_error = [&](std::string_view why) {
    std::string message = "failed to read arguments from ";
    util::AppendQuoted(message, path);
    return util::Fail(message + ": " + std::string(why));
  };
  // A nonzero code from util::PathErrno is reported the same way as a failed open.
  if (const int err = util::PathErrno(path); err != 0) return open_error(err);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return open_error(errno);
  std::string contents;
  util::Result<std::string> result;
  char buf[16384];
  // Retries reads interrupted by signals. Every break leads to the single close below, so the
  // descriptor is released on each path.
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      result = read_error(SystemErrorText(errno));
      break;
    }
    if (n == 0) {
      result = std::move(contents);
      break;
    }
    // Checked before appending, so contents never grows past kMaxArgumentFileBytes.
    if (contents.size() + static_cast<std::size_t>(n) > kMaxArgumentFileBytes) {
      result = read_error("larger than " + std::to_string(kMaxArgumentFileBytes) + " bytes");
      break;
    }
    contents.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return result;
}

// Matches tokens to options, then stores the values. A friend of Flag.
class Parser {
 public:
  explicit Parser(FlagSet& set) : set_(set) {}

  // A Parser keeps its state in members and never resets them, so Parse builds a fresh one for
  // each call.
  ParseResult Run(std::span<const std::string> args, const ArgumentsFileReader& read_file) {
    for (const auto& flag : set_.flags()) {
      if (flag->value_ == nullptr) {
        std::fprintf(stderr, "flags: option never bound: %s\n", flag->name().c_str());
        std::abort();
      }
    }
    // Completion runs before any matching, so a half-typed line with unknown options or a missing
    // value still gets candidates instead of an error.
    if (ParseResult r; Completion(args, &r)) return r;

    ArgumentStream stream(args, read_file);
    std::string arg;
    std::string error;
    while (true) {
      const auto status = stream.Next(&arg, &error);
      if (status == ArgumentStream::Status::kError) return Failure(std::move(error));
      if (status == ArgumentStream::Status::kEnd) break;
      // The set takes no positional arguments, so anything after "--" is an error.
      if (options_ended_) return Failure("unexpected " + arg);
      bool ok;
      if (arg == "--") {
        options_ended_ = true;
        stream.EndOptions();
        ok = true;
      } else if (arg.starts_with("--")) {
        ok = MatchLong(arg, stream);
      } else if (arg.starts_with("-")) {
        ok = MatchShorts(arg, stream);
      } else {
        ok = Fail("unexpected " + arg);
      }
      if (!ok) return Failure(std::move(error_));
    }

    // Matching errors were already returned, so "--help --bogus" still fails. A successful
    // built-in leaves every bound variable untouched.
    if (built_in_ != BuiltIn::kNone) {
      ParseResult r;
      r.outcome = ParseResult::Outcome::kBuiltIn;
      r.built_in = built_in_;
      return r;
    }
    return Store();
  }

 private:
  // The first mention of an option, and where it stood among all mentions.
  struct Match {
    Flag* flag;
    std::string value;
    std::size_t position;
  };

  // Notes a mention of `flag`. Only first mentions are kept, so memory stays bounded by
  // the number of options however often one is repeated.
  void Record(Flag* flag, std::string value) {
    // The position counts every mention, repeats included. Store uses it to order values and to
    // find where the first repeat stood.
    const std::size_t position = mentions_++;
    // Only the first built-in given as "true" wins. "--no-help" records "false" and triggers
    // nothing.
    if (built_in_ == BuiltIn::kNone && flag->built_in() != BuiltIn::kNone && value == "true") {
      built_in_ = flag->built_in();
    }
    for (const Match& m : matches_) {
      if (m.flag == flag) {
        if (first_repeat_ == nullptr) {
          first_repeat_ = flag;
          first_repeat_position_ = position;
        }
        return;
      }
    }
    matches_.push_back({flag, std::move(value), position});
  }

  // "--completion-bash" anywhere before "--": the rest are the words typed so far.
  bool Completion(std::span<const std::string> args, ParseResult* r) {
    // This is the index of the first "--", or args.size() when there is none.
    const std::size_t options_end = std::find(args.begin(), args.end(), "--") - args.begin();
    const auto is_request = [&](std::size_t i) { return i < options_end && args[i] == "--completion-bash"; };
    bool found = false;
    for (std::size_t i = 0; i < options_end && !found; ++i) found = is_request(i);
    if (!found) return false;
    r->outcome = ParseResult::Outcome::kBuiltIn;
    r->built_in = BuiltIn::kCompletionBash;
    // Words after "--" are kept, so CompletionCandidates sees "--" and offers nothing.
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (!is_request(i)) r->completion_words.push_back(args[i]);
    }
    return true;
  }

  bool Fail(std::string message) {
    error_ = std::move(message);
    return false;
  }

  // The value of a value-taking option from the next argument, which must not be
  // another option, "--" or missing.
  bool TakeNext(Flag* flag, std::string_view dashed, ArgumentStream& stream) {
    std::string next;
    std::string error;
    const auto status = stream.Next(&next, &error);
    if (status == ArgumentStream::Status::kError) return Fail(std::move(error));
    // A separate value may not start with '-'. A value such as "-5" must be attached, as in
    // "--n=-5" or "-n-5".
    if (status == ArgumentStream::Status::kEnd || next.starts_with("-")) {
      return Fail("expected argument for flag '" + std::string(dashed) + "'");
    }
    Record(flag, std::move(next));
    return true;
  }

  // "--no-x" is read as "--x" set to false only when no option is named "no-x" and x is boolean. A
  // value on a boolean, as in "--verbose=x", fails with "unexpected x", while "--config=" records
  // an empty value.
  bool MatchLong(std::string_view arg, ArgumentStream& stream) {
    const std::string_view body = arg.substr(2);
    const std::size_t eq = body.find('=');
    const std::string_view name = body.substr(0, eq);
    Flag* flag = set_.FindLong(name);
    bool negated = false;
    if (flag == nullptr && name.starts_with("no-")) {
      Flag* positive = set_.FindLong(name.substr(3));
      if (positive != nullptr && positive->IsBoolean()) {
        flag = positive;
        negated = true;
      }
    }
    const std::string dashed = "--" + std::string(name);
    if (flag == nullptr) return Fail("unknown long flag '" + dashed + "'");
    if (flag->IsBoolean()) {
      // A value on a boolean option is left over as a positional argument.
      if (eq != std::string_view::npos) return Fail("unexpected " + std::string(body.substr(eq + 1)));
      Record(flag, negated ? "false" : "true");
      return true;
    }
    if (eq != std::string_view::npos) {
      Record(flag, std::string(body.substr(eq + 1)));
      return true;
    }
    return TakeNext(flag, dashed, stream);
  }

  // Reads a cluster of short letters from left to right. In "-vc file", v becomes true and c takes
  // "file". In "-vcfile", c takes the attached "file".
  bool MatchShorts(std::string_view arg, ArgumentStream& stream) {
    std::string_view rest = arg.substr(1);
    if (rest.empty()) return Fail("unknown short flag '-'");
    while (!rest.empty()) {
      const std::size_t len = FirstCharLength(rest);
      const std::string_view letter = rest.substr(0, len);
      rest.remove_prefix(len);
      // Short letters are single ASCII bytes, so a multi-byte character is always unknown. Reading
      // it whole only keeps the error message intact.
      Flag* flag = len == 1 ? set_.FindShort(letter[0]) : nullptr;
      const std::string dashed = "-" + std::string(letter);
      if (flag == nullptr) return Fail("unknown short flag '" + dashed + "'");
      if (flag->IsBoolean()) {
        Record(flag, "true");
        continue;
      }
      if (!rest.empty()) {
        Record(flag, std::string(rest));
        return true;
      }
      return TakeNext(flag, dashed, stream);
    }
    return true;
  }

  // Store resets given_ on every option, marks the matched ones and publishes given_target_. It
  // then applies the default to each option not given, or clears it when there is none. A default
  // that fails to parse ends the run with earlier options already written.
  ParseResult Store() {
    for (const auto& flag : set_.flags()) {
      flag->given_ = false;
    }
    for (const Match& m : matches_) m.flag->given_ = true;
    for (const auto& flag : set_.flags()) {
      if (flag->given_target_ != nullptr) *flag->given_target_ = flag->given_;
      if (flag->given_) continue;
      if (!flag->has_default()) {
        flag->value_->Clear();
      } else if (auto s = flag->value_->Set(flag->default_text()); !s) {
        return Failure(s.error().Text());
      }
    }
    // Given values in command-line order; a second mention is refused when it is reached.
    for (const Match& m : matches_) {
      // Given values up to the first repeat are stored, and later ones are skipped. With "--a 1
      // --b 2 --a 3", a becomes 1 and b becomes 2, and then the repeat of a is reported. A bad
      // value before the repeat is reported first.
      if (first_repeat_ != nullptr && m.position > first_repeat_position_) break;
      if (auto s = m.flag->value_->Set(m.value); !s) return Failure(s.error().Text());
    }
    if (first_repeat_ != nullptr) return Failure("flag '" + first_repeat_->name() + "' cannot be repeated");
    return ParseResult{};
  }

  FlagSet& set_;
  std::vector<Match> matches_;
  std::size_t mentions_ = 0;
  Flag* first_repeat_ = nullptr;
  std::size_t first_repeat_position_ = 0;
  BuiltIn built_in_ = BuiltIn::kNone;
  bool options_ended_ = false;
  std::string error_;
};

// Builds a fresh Parser for each call, so no match or error state carries over between parses.
ParseResult Parse(FlagSet& set, std::span<const std::string> args, const ArgumentsFileReader& read_file) {
  return Parser(set).Run(args, read_file);
}

}  // namespace conntally::flags
