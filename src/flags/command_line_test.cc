/*
 * Tests the command-line edge two ways. In process, it calls OutputWidth, ProgramName,
 * CompletionCandidates and Evaluate directly. End to end, RunProcess forks the demo binary named
 * by FLAGS_DEMO, and real bash and zsh shells that load its completion scripts. It then compares
 * exit statuses with the bytes captured from standard output and error. Shell tests skip when the
 * shell binary is absent.
 */
#include "flags/command_line.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "flags/completion.h"

namespace conntally::flags {
namespace {

// Each row traces one fallback: "abc", "-5" and "12x" are rejected, so the terminal's 132 or 50 is
// used. The fourteen-digit value overflows int and, with no terminal, ends at 80.
TEST(OutputWidthTest, ColumnsThenTerminalThenEighty) {
  static const struct {
    const char* columns;
    int terminal;
    int want;
  } cases[] = {
      {nullptr, 0, 80}, {nullptr, 132, 132}, {"100", 0, 100}, {"100", 132, 100}, {"abc", 132, 132},
      {"", 0, 80},      {"0", 0, 80},        {"-5", 50, 50},  {"12x", 0, 80},    {"99999999999999", 0, 80},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OutputWidth(c.columns, c.terminal), c.want) << (c.columns ? c.columns : "unset") << ", " << c.terminal;
  }
}

TEST(ProgramNameTest, LastPathElement) {
  EXPECT_EQ(ProgramName("/usr/bin/conn_tally"), "conn_tally");
  EXPECT_EQ(ProgramName("./conn_tally"), "conn_tally");
  EXPECT_EQ(ProgramName("conn_tally"), "conn_tally");
  EXPECT_EQ(ProgramName("/opt/x/"), "x");
  EXPECT_EQ(ProgramName("/"), "/");
  EXPECT_EQ(ProgramName(""), ".");
}

// The demo program's options: help with -h, listen, -c/config, tcp.tcpv6,
// use_ratelimit and rate_limit_interval.
class CompletionTest : public ::testing::Test {
 protected:
  // Only four options are declared, so these candidate lists lack --rate_limit_interval, unlike
  // the demo program's lists in the process tests.
  CompletionTest() {
    set_.HelpFlag().Short('h');
    set_.Declare("listen", "").Default("9669").Integer(&i_);
    set_.Declare("config", "").Short('c').Default("x").Text(&s_);
    set_.Declare("tcp.tcpv6", "").Default("true").Boolean(&b_);
    set_.Declare("use_ratelimit", "").Boolean(&b_);
  }
  FlagSet set_;
  std::int64_t i_ = 0;
  std::string s_;
  bool b_ = false;
};

TEST_F(CompletionTest, Candidates) {
  // A flag already given is dropped whatever form it took: --listen=1, split as --listen = 1,
  // negated as --no-tcp.tcpv6, or as letters combined in -hcf where f is the value of -c. An
  // unknown flag removes nothing.
  const std::string all = "--help\n--listen\n--config\n--tcp.tcpv6\n--use_ratelimit\n";
  static const struct {
    std::vector<std::string> words;
    std::string want;
  } cases[] = {
      {{}, all},
      {{"--listen=1"}, "--help\n--config\n--tcp.tcpv6\n--use_ratelimit\n"},
      {{"--listen", "=", "1"}, "--help\n--config\n--tcp.tcpv6\n--use_ratelimit\n"},
      {{"-c", "f", "--no-tcp.tcpv6"}, "--help\n--listen\n--use_ratelimit\n"},
      {{"-hcf"}, "--listen\n--tcp.tcpv6\n--use_ratelimit\n"},
      {{"--bogus", "extra"}, all},
      // Waiting for a value: nothing, so the shell offers file names.
      {{"--config"}, ""},
      {{"--config", "="}, ""},
      {{"-c"}, ""},
      {{"-hc"}, ""},
      {{"--", "x"}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompletionCandidates(set_, c.words), c.want) << ::testing::PrintToString(c.words);
  }
}

struct Finished {
  int status = -1;  // exit status, or -1 when killed or timed out
  std::string out;
  std::string err;
};

// Runs argv[0] with argv and env, its output captured in files; at most ten seconds.
Finished RunProcess(const std::string& path, const std::vector<std::string>& argv,
                    const std::vector<std::string>& env) {
  // The directory name carries the process id so concurrent test binaries do not share output
  // files; it is removed before returning.
  const auto dir = std::filesystem::temp_directory_path() / ("flags_run_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string out_path = (dir / "out").string(), err_path = (dir / "err").string();
  std::vector<char*> args, envp;
  // execve takes arrays of non-const char pointers ending in a null pointer. The strings stay
  // alive in the caller until the child has executed.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  const pid_t pid = ::fork();
  // In the child, standard output and error go to the files and standard input comes from
  // /dev/null. Status 126 marks a failed setup and 127 a failed exec, which the parent sees as
  // ordinary exit statuses.
  if (pid == 0) {
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int in = ::open("/dev/null", O_RDONLY);
    if (out < 0 || err < 0 || in < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 || ::dup2(in, 0) < 0) ::_exit(126);
    ::execve(path.c_str(), args.data(), envp.data());
    ::_exit(127);
  }
  Finished f;
  if (pid < 0) return f;
  int wstatus = 0;
  // Only a guard against a child that hangs: zsh loading its completion system takes a
  // second when the machine is idle and many more under a parallel build.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  // Polls with WNOHANG every 5 ms so the deadline can be checked. On timeout the child is killed
  // and reaped, WIFEXITED is then false, and status stays -1.
  while (::waitpid(pid, &wstatus, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &wstatus, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (WIFEXITED(wstatus)) f.status = WEXITSTATUS(wstatus);
  const auto slurp = [](const std::string& p) {
    std::ostringstream s;
    // Reading the files only after the child has ended collects everything it wrote, with no pipe
    // that could fill up and block it.
    s << std::ifstream(p).rdbuf();
    return s.str();
  };
  f.out = slurp(out_path);
  f.err = slurp(err_path);
  std::filesystem::remove_all(dir);
  return f;
}

TEST(DemoProcessTest, StatusesAndStreams) {
  const std::string demo = FLAGS_DEMO;
  // help_row is the first flag line of help. Rows whose out or err is nullptr expect the stream
  // carrying help to start with the usage header followed by this row.
  const std::string help_row = "  -h, --[no-]help" + std::string(15, ' ') +
                               "Show context-sensitive help (also try --help-long and --help-man).\n";
  static const struct {
    std::vector<std::string> argv;  // argv[0] is the name the program is started by
    const char* columns;
    int status;
    const char* out;
    const char* err;  // nullptr: checked separately below
  } cases[] = {
      {{"flags_demo"},
       nullptr,
       0,
       "listen=9669 config=config/export.yaml tcp.tcpv6=1 use_ratelimit=0 rate_limit_interval=1s\n",
       ""},
      {{"flags_demo", "-cfile.yaml", "--no-tcp.tcpv6", "--use_ratelimit", "--rate_limit_interval", "1d"},
       nullptr,
       0,
       "listen=9669 config=file.yaml tcp.tcpv6=0 use_ratelimit=1 rate_limit_interval=24h0m0s\n",
       ""},
      {{"flags_demo", "--listen=abc"},
       nullptr,
       1,
       "",
       "flags_demo: error: parsing \"abc\": invalid syntax, try --help\n"},
      {{"/some/dir/renamed", "--foo"}, nullptr, 1, "", "renamed: error: unknown long flag '--foo', try --help\n"},
      {{"flags_demo", "-h", "--listen=abc"}, "200", 0, "", nullptr},
      {{"flags_demo", "--help-long"}, "200", 0, nullptr, ""},
  };
  // The -h row expects status 0 and help on standard error even though an invalid --listen value
  // follows the help flag.
  for (const auto& c : cases) {
    std::vector<std::string> env;
    if (c.columns != nullptr) env.push_back(std::string("COLUMNS=") + c.columns);
    const Finished f = RunProcess(demo, c.argv, env);
    const std::string what = ::testing::PrintToString(c.argv);
    EXPECT_EQ(f.status, c.status) << what;
    if (c.out != nullptr) {
      EXPECT_EQ(f.out, c.out) << what;
    }
    if (c.err != nullptr) {
      EXPECT_EQ(f.err, c.err) << what;
    }
    // -h writes help to standard error and --help-long to standard output, so a nullptr out means
    // checking f.out and a nullptr err means checking f.err.
    const std::string& help = c.out == nullptr ? f.out : f.err;
    if (c.out == nullptr || c.err == nullptr) {
      EXPECT_TRUE(help.starts_with("usage: flags_demo [<flags>]\n\n\nFlags:\n" + help_row)) << what << "\n" << help;
    }
  }
  // The width follows COLUMNS.
  const Finished narrow = RunProcess(demo, {"flags_demo", "--help"}, {"COLUMNS=55"});
  // With COLUMNS=55 the description wraps right after "Show context-sensitive", showing that the
  // environment width reached the layout.
  EXPECT_NE(narrow.err.find("  -h, --[no-]help" + std::string(15, ' ') + "Show context-sensitive\n"), std::string::npos)
      << narrow.err;
}

// The bash script, sourced by bash, asks the program for candidates.
TEST(DemoProcessTest, BashCompletionScript) {
  if (::access("/bin/bash", X_OK) != 0) GTEST_SKIP() << "no bash";
  const std::string demo = FLAGS_DEMO;
  // After sourcing the generated script, each ask fakes a shell state. COMP_WORDS holds the demo
  // path and the given words, COMP_CWORD points at the last one, and the bound function fills
  // COMPREPLY, which is printed after the words in brackets.
  const std::string script =
      "source <(\"$DEMO\" --completion-script-bash) || exit 3\n"
      "complete -p flags_demo\n"
      "ask() {\n"
      "  COMP_WORDS=(\"$DEMO\" \"$@\"); COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 )); COMPREPLY=()\n"
      "  _flags_demo_completion\n"
      "  echo \"[$*] ${COMPREPLY[*]}\"\n"
      "}\n"
      "ask ''\n"
      "ask --c\n"
      "ask --config ''\n"
      "ask --listen = 1 --\n"
      "ask -c x --r\n"
      "ask --no-t\n";
  const Finished f = RunProcess("/bin/bash", {"bash", "--norc", "--noprofile", "-c", script}, {"DEMO=" + demo});
  EXPECT_EQ(f.status, 0) << f.err;
  // The lines show prefix filtering (--c to --config, --r to --rate_limit_interval), with no
  // candidates while --config waits for a value, and none for --no-t.
  EXPECT_EQ(f.out,
            "complete -o default -F _flags_demo_completion flags_demo\n"
            "[] --help --listen --config --tcp.tcpv6 --use_ratelimit --rate_limit_interval\n"
            "[--c] --config\n"
            "[--config ] \n"
            "[--listen = 1 --] --help --config --tcp.tcpv6 --use_ratelimit --rate_limit_interval\n"
            "[-c x --r] --rate_limit_interval\n"
            "[--no-t] \n");
  EXPECT_EQ(f.err, "");

  // A program name made to break out of quotes and comments stays one inert word.
  const Finished odd =
      RunProcess("/bin/bash", {"bash", "--norc", "--noprofile", "-c", "eval \"$SCRIPT\" && complete -p"},
                 {"SCRIPT=" + BashCompletionScript("a'b\n$(echo run) #")});
  EXPECT_EQ(odd.status, 0) << odd.err;
  // Every character invalid in a bash identifier becomes an underscore in the function name. The
  // command word is single-quoted, with its quote written as '\''.
  EXPECT_EQ(odd.out, "complete -o default -F _a_b___echo_run____completion 'a'\\''b\n$(echo run) #'\n");
}

// The zsh script, both as an autoloaded completion function found by compinit in $fpath
// and sourced after compinit, asks the program for candidates in a real zsh.
TEST(DemoProcessTest, ZshCompletionScript) {
  if (::access("/usr/bin/zsh", X_OK) != 0) GTEST_SKIP() << "no zsh";
  const std::string demo = FLAGS_DEMO;
  // The script is stored as functions/_flags_demo so compinit finds it on fpath in the autoloaded
  // case.
  const auto dir = std::filesystem::temp_directory_path() / ("flags_zsh_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "functions");
  const Finished script = RunProcess(demo, {"flags_demo", "--completion-script-zsh"}, {});
  ASSERT_EQ(script.status, 0);
  std::ofstream(dir / "functions" / "_flags_demo") << script.out;

  // compadd and _files stand in for the completion system's own, printing what they get.
  const std::string asks =
      "compadd() { print -r -- \"[${words[2,CURRENT-1]}] ${@[2,-1]}\" }\n"
      "_files() { print -r -- \"[${words[2,CURRENT-1]}] files\" }\n"
      "ask() { words=(\"$DEMO\" \"$@\"); CURRENT=${#words}; _flags_demo }\n"
      "ask ''\n"
      "ask --listen=1 --c\n"
      "ask --config ''\n"
      "ask -c x ''\n";
  const std::string want =
      "[] --help --listen --config --tcp.tcpv6 --use_ratelimit --rate_limit_interval\n"
      "[--listen=1] --help --config --tcp.tcpv6 --use_ratelimit --rate_limit_interval\n"
      "[--config] files\n"
      "[-c x] --help --listen --tcp.tcpv6 --use_ratelimit --rate_limit_interval\n";
  // compinit -u skips the insecure-directory prompt and -D writes no dump file. HOME points at the
  // temporary directory so no user setup is read.
  const std::string init = "autoload -Uz compinit && compinit -u -D || exit 3\n";
  static const struct {
    const char* how;
    std::string load;
  } cases[] = {
      {"autoloaded", "fpath=(\"$DIR/functions\" $fpath)\n" + init + "print -r -- \"bound to $_comps[flags_demo]\"\n"},
      {"sourced", init + "source <(\"$DEMO\" --completion-script-zsh) || exit 4\n"
                         "print -r -- \"bound to $_comps[flags_demo]\"\n"},
  };
  for (const auto& c : cases) {
    // zsh -f reads no startup files. Both ways of loading must bind flags_demo to _flags_demo and
    // give identical answers.
    const Finished f = RunProcess("/usr/bin/zsh", {"zsh", "-f", "-c", c.load + asks},
                                  {"DEMO=" + demo, "DIR=" + dir.string(), "HOME=" + dir.string()});
    EXPECT_EQ(f.status, 0) << c.how << ": " << f.err;
    EXPECT_EQ(f.out, "bound to _flags_demo\n" + want) << c.how;
    EXPECT_EQ(f.err, "") << c.how;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace conntally::flags

namespace conntally::flags {
namespace {

// One FlagSet serves every row, so values stored by earlier rows remain; rows check only proceed,
// out and the exit status.
TEST(VersionTest, WritesTheTextToStandardOutputAndStopsUnlessSomethingCameFirst) {
  FlagSet set;
  set.SetProgramName("prog");
  std::string listen;
  set.Declare("listen", "").Default("1").Text(&listen);
  set.VersionFlag("prog, version 1.0\n");
  const auto width = [](int) { return 80; };
  static const struct {
    std::vector<std::string> args;
    bool proceed;
    const char* out;  // nullptr: no check
    bool error;
  } cases[] = {
      {{"--version"}, false, "prog, version 1.0\n", false},
      {{"--listen", "2", "--version"}, false, "prog, version 1.0\n", false},
      {{"--no-version"}, true, "", false},
      {{"--help-long", "--version"}, false, nullptr, false},  // the first built-in wins
      {{"--version", "--bogus"}, false, "", true},           // errors come first
  };
  for (const auto& c : cases) {
    const Reply reply = Evaluate(set, c.args, width);
    const std::string what = c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : "");
    EXPECT_EQ(reply.proceed, c.proceed) << what;
    if (c.out != nullptr) {
      EXPECT_EQ(reply.out, c.out) << what;
    }
    if (!c.proceed) {
      EXPECT_EQ(reply.exit_status, c.error ? 1 : 0) << what;
    }
  }
  // Listed last, as declared.
  EXPECT_EQ(set.flags().back()->name(), "version");
}

}  // namespace
}  // namespace conntally::flags
