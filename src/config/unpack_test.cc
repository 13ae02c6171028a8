// Where the configuration file is looked for, and the option overrides of loadConfig.
//
// The primary path lies under /etc, so every case runs in a child process with a private
// mount namespace in which /etc is an overlay whose changes land in a scratch directory:
// the real /etc is never written. The child reports failed checks through a pipe.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "config/load_config.h"
#include "config/unpack.h"
#include "logging/log.h"
#include "logging/test_writers.h"

namespace conntally::config {
namespace {

namespace fs = std::filesystem;

// The parent directory of this path is what each child removes from its overlaid /etc, so every
// case starts without a primary file.
const fs::path kPrimary{std::string(kPrimaryConfigPath)};
// The options' declared defaults, used to show that loadConfig applies them even when they differ
// from the file.
constexpr std::string_view kListenDefault = "0.0.0.0:9669";
constexpr std::string_view kTelemetryDefault = "/metrics";

// Creates missing parent directories and truncates any existing file; empty content leaves a
// zero-length file.
void WriteFile(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// The body's view of the child: checks, the captured log, and a scratch directory that
// is also the working directory.
class Child {
 public:
  // Every log write is captured in memory at debug level, so warnings and errors can be compared
  // as text.
  Child(int report_fd, fs::path scratch) : report_fd_(report_fd), scratch_(std::move(scratch)) {
    log_ = std::make_shared<logging::testing::MemoryWriter>();
    logging::Init(log_, "debug");
  }

  const fs::path& scratch() const { return scratch_; }

  // A failed check is written to the pipe, where the parent expects nothing, and counted; a
  // non-zero count becomes the child's exit status 1.
  void Check(bool ok, std::string_view what, int line) {
    if (ok) return;
    const std::string text = fmt::format("line {}: {}\n", line, what);
    (void)!::write(report_fd_, text.data(), text.size());
    ++failures_;
  }

  // The records logged since the last call, as "LEVEL message" texts.
  std::vector<std::string> TakeLog() {
    std::vector<std::string> out;
    const auto writes = log_->writes();
    // seen_ counts the writes already returned, so each call yields only records logged since the
    // previous one.
    for (std::size_t i = seen_; i < writes.size(); ++i) {
      const std::string& w = writes[i];
      // File lines read "[LEVEL] <time>  [<file>:<line>]:  <message>\n".
      const std::size_t level_end = w.find(']');
      const std::size_t message = w.find("]:  ");
      // A write not in that shape is kept with an "unparsed " prefix, so it still shows up in a
      // comparison.
      if (w.empty() || w[0] != '[' || level_end == std::string::npos || message == std::string::npos) {
        out.push_back("unparsed " + w);
        continue;
      }
      // Example: "[WARNING] t  [f.cc:3]:  hi\n" has level_end 8, so substr(1, 7) is "WARNING", and
      // the text after "]:  " is "hi\n", giving "WARNING hi" once the newline is dropped.
      std::string text = w.substr(1, level_end - 1) + " " + w.substr(message + 4);
      if (!text.empty() && text.back() == '\n') text.pop_back();
      out.push_back(std::move(text));
    }
    seen_ = writes.size();
    return out;
  }

  int failures() const { return failures_; }

 private:
  int report_fd_;
  fs::path scratch_;
  std::shared_ptr<logging::testing::MemoryWriter> log_;
  std::size_t seen_ = 0;
  int failures_ = 0;
};

// Evaluates each side once; on a mismatch reports both source texts and their formatted values,
// vectors included through fmt/ranges, with the line of the check.
#define CHILD_EXPECT_EQ(child, got, want)                                                          \
  do {                                                                                              \
    const auto& got_value = (got);                                                                  \
    const auto& want_value = (want);                                                                \
    (child).Check(got_value == want_value,                                                          \
                  fmt::format("{} == {}:\n  got  {}\n  want {}", #got, #want, got_value, want_value), \
                  __LINE__);                                                                        \
  } while (0)

std::string Text(const util::Status& s) { return s ? std::string("ok") : s.error().Text(); }

class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid and the counter keep scratch directories apart across test processes and across
    // tests in one process.
    scratch_ = fs::temp_directory_path() / fmt::format("config_test.{}.{}", getpid(), counter_++);
    fs::create_directories(scratch_);
  }
  // The tmpfs was mounted only inside the child's namespace, so here the scratch tree is plain
  // directories and removes without unmounting.
  void TearDown() override { fs::remove_all(scratch_); }

  // Runs `body` in a child with a private mount namespace, /etc overlaid and no
  // configuration file at the primary path.
  void InPrivateEtc(const std::function<void(Child&)>& body) {
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // _exit ends the child without running the atexit handlers or static destructors it inherited
    // from the parent.
    if (pid == 0) {
      ::close(report[0]);
      _exit(RunChild(report[1], body));
    }
    ::close(report[1]);
    // The write end was closed above, so this loop reaches end of file once the child exits.
    std::string failures;
    char buf[4096];
    for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) failures.append(buf, static_cast<std::size_t>(n));
    ::close(report[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "child died: " << status;
    // 77 is the child's status for a failed unshare or mount, turned into a skip rather than a
    // failure.
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no permission for mount namespaces";
    EXPECT_EQ(failures, "");
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }

 private:
  int RunChild(int report_fd, const std::function<void(Child&)>& body) {
    // Making / recursively private keeps the mounts below from propagating into the parent's
    // namespace.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
    // The overlay's upper layer lives on a tmpfs of our own, whatever the file system.
    const fs::path layers = scratch_ / "layers";
    const fs::path work = scratch_ / "work";
    fs::create_directories(layers);
    fs::create_directories(work);
    // The overlay needs its upper and work directories on the same file system, hence both under
    // this tmpfs.
    if (mount("tmpfs", layers.c_str(), "tmpfs", 0, "size=64m") != 0) return 77;
    fs::create_directories(layers / "upper");
    fs::create_directories(layers / "work");
    const std::string options =
        fmt::format("lowerdir=/etc,upperdir={},workdir={}", (layers / "upper").string(), (layers / "work").string());
    // From here, writes under /etc land in the tmpfs upper layer while reads fall through to the
    // real /etc.
    if (mount("overlay", "/etc", "overlay", 0, options.c_str()) != 0) return 77;
    std::error_code ec;
    fs::remove_all(kPrimary.parent_path(), ec);  // in the overlay only
    // Relative option paths in the cases resolve against this directory, which Child also reports
    // as scratch.
    if (chdir(work.c_str()) != 0) return 1;
    Child child(report_fd, work);
    body(child);
    return child.failures() == 0 ? 0 : 1;
  }

  static inline int counter_ = 0;
  fs::path scratch_;
};

TEST_F(ConfigFileTest, PrimaryPathIsTriedFirstAndTheOptionDefaultNeverRead) {
  InPrivateEtc([](Child& t) {
    const std::string absent = "WARNING 配置文件 /etc/vexa-exporter/conn-tally.yaml 不存在，使用默认配置";
    WriteFile(t.scratch() / kConfigOptionDefault, "port: 1\n");  // never read
    // Both the option's default and an empty option fall back to the defaults, and the warning
    // names the primary path.
    for (std::string_view option : {kConfigOptionDefault, std::string_view()}) {
      Config c;
      // Port is set first to show that Unpack resets a Config to the defaults even when no file is
      // read.
      c.Port = 5;
      CHILD_EXPECT_EQ(t, Text(Unpack(c, option)), "ok");
      CHILD_EXPECT_EQ(t, c == defaultConfig, true);
      CHILD_EXPECT_EQ(t, t.TakeLog(), std::vector<std::string>{absent});
    }

    // No primary file: the option's file, relative to the working directory.
    WriteFile(t.scratch() / "conf/other.yaml", "port: 1234\n");
    Config c;
    CHILD_EXPECT_EQ(t, Text(Unpack(c, "conf/other.yaml")), "ok");
    CHILD_EXPECT_EQ(t, c.Port, 1234);
    CHILD_EXPECT_EQ(t, t.TakeLog(), std::vector<std::string>{});

    // c still holds port 1234 from the last call; the reset clears it although the file is
    // missing.
    CHILD_EXPECT_EQ(t, Text(Unpack(c, "conf/missing.yaml")), "ok");
    CHILD_EXPECT_EQ(t, c == defaultConfig, true);
    CHILD_EXPECT_EQ(t, t.TakeLog(),
                    std::vector<std::string>{"WARNING 配置文件 conf/missing.yaml 不存在，使用默认配置"});

    // A primary file wins over the option's.
    WriteFile(kPrimary, "port: 1\naddress: primary\n");
    // Port 1 and the address both come from the primary file, so other.yaml was not read.
    CHILD_EXPECT_EQ(t, Text(Unpack(c, "conf/other.yaml")), "ok");
    CHILD_EXPECT_EQ(t, c.Port, 1);
    CHILD_EXPECT_EQ(t, c.Address, "primary");
    CHILD_EXPECT_EQ(t, t.TakeLog(), std::vector<std::string>{});
  });
}

TEST_F(ConfigFileTest, DirectoriesAreSkippedWithAWarning) {
  InPrivateEtc([](Child& t) {
    // A directory at the primary path still counts as existing, so the option's good.yaml is never
    // tried and the defaults stay.
    fs::create_directories(kPrimary);
    WriteFile(t.scratch() / "good.yaml", "port: 1\n");
    Config c;
    CHILD_EXPECT_EQ(t, Text(Unpack(c, "good.yaml")), "ok");
    CHILD_EXPECT_EQ(t, c == defaultConfig, true);
    CHILD_EXPECT_EQ(
        t, t.TakeLog(),
        std::vector<std::string>{"WARNING /etc/vexa-exporter/conn-tally.yaml 是目录而不是文件，使用默认配置"});

    // Once the empty directory is gone, the option is tried, and a directory there gets the same
    // warning under its name as given, leading "./" kept.
    fs::remove(kPrimary);
    fs::create_directories(t.scratch() / "dir.yaml");
    CHILD_EXPECT_EQ(t, Text(Unpack(c, "./dir.yaml")), "ok");
    CHILD_EXPECT_EQ(t, t.TakeLog(), std::vector<std::string>{"WARNING ./dir.yaml 是目录而不是文件，使用默认配置"});
  });
}

TEST_F(ConfigFileTest, FilesThatCannotBeReadOrDecodedFailStartUp) {
  InPrivateEtc([](Child& t) {
    // Options containing a slash name existing system files and are not written; the others are
    // created in the working directory. An empty file and a comments-only one fail alike.
    static const struct {
      std::string_view option;  // with no primary file
      std::string_view content; // written to the option's path when not empty
      std::string_view error;
    } cases[] = {
        {"empty.yaml", "", "解析配置文件失败: EOF"},
        {"comments.yaml", "# nothing\n\n", "解析配置文件失败: EOF"},
        {"bad.yaml", "port: abc\n",
         "解析配置文件失败: yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `abc` into int"},
        {"syntax.yaml", "log:\n  level: [debug\n",
         "解析配置文件失败: yaml: line 3: did not find expected ',' or ']'"},
        // A device that never ends is cut off instead of filling memory.
        {"/dev/zero", "", "解析配置文件失败: read /dev/zero: file is larger than 16777216 bytes"},
        {"/proc/self/mem", "", "解析配置文件失败: read /proc/self/mem: Input/output error"},
    };
    for (const auto& c : cases) {
      if (c.option.find('/') == std::string_view::npos) WriteFile(t.scratch() / c.option, c.content);
      Config config;
      CHILD_EXPECT_EQ(t, Text(Unpack(config, c.option)), c.error);
      // Each failure is logged once, at error level, with the same text as the returned status.
      CHILD_EXPECT_EQ(t, t.TakeLog(), std::vector<std::string>{"ERROR " + std::string(c.error)});
    }

    // Permission denied: drop root's right to ignore file modes.
    WriteFile(kPrimary, "port: 1\n");
    // With no mode bits set, open fails once the process no longer has the privilege to bypass
    // them.
    fs::permissions(kPrimary, fs::perms::none);
    // Group first, since after the user ids change the process may no longer change its group;
    // only this forked child loses its ids.
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) {
      t.Check(false, "cannot drop privileges", __LINE__);
      return;
    }
    Config config;
    const std::string denied = "打开配置文件失败: open /etc/vexa-exporter/conn-tally.yaml: Permission denied";
    // stat still succeeds, needing no read right on the file itself; open is the step refused.
    CHILD_EXPECT_EQ(t, Text(Unpack(config, "")), denied);
    CHILD_EXPECT_EQ(t, t.TakeLog(), std::vector<std::string>{"ERROR " + denied});
  });
}

TEST_F(ConfigFileTest, LoadConfigAppliesTheOptionOverrides) {
  InPrivateEtc([](Child& t) {
    // The file's log level is checked in every case to show that the overrides leave the file's
    // other settings alone.
    WriteFile(kPrimary, "address: 10.1.1.1\nport: 7000\nmetricsPath: /file\nlog: {level: debug}\n");
    // The cases show what SplitHostPort accepts: an empty host, port 99999 and a bracketed IPv6
    // host; a missing or non-numeric port keeps the file's values and warns. An empty warning
    // means no log record.
    static const struct {
      std::string_view listen;
      std::string_view telemetry;
      std::string_view address;
      std::int64_t port;
      std::string_view path;
      std::string_view warning;
    } cases[] = {
        // The options' defaults replace the file's values.
        {kListenDefault, kTelemetryDefault, "0.0.0.0", 9669, "/metrics", ""},
        {"", "", "10.1.1.1", 7000, "/file", ""},
        {":8080", "", "", 8080, "/file", ""},
        {"0.0.0.0:99999", "", "0.0.0.0", 99999, "/file", ""},
        {"[::1]:1", "no/slash here", "::1", 1, "no/slash here", ""},
        {"0.0.0.0", "", "10.1.1.1", 7000, "/file",
         "WARNING 解析监听地址失败: 解析地址失败: address 0.0.0.0: missing port in address，"
         "使用配置文件中的地址和端口"},
        {"h:port", "", "10.1.1.1", 7000, "/file",
         "WARNING 解析监听地址失败: 解析端口失败: parsing \"port\": invalid syntax，使用配置文件中的地址和端口"},
    };
    for (const auto& c : cases) {
      Config config;
      // The config option holds its default, so only the primary file is read.
      const OptionValues options{.config = kConfigOptionDefault, .listen_address = c.listen, .telemetry_path = c.telemetry};
      CHILD_EXPECT_EQ(t, Text(loadConfig(config, options)), "ok");
      CHILD_EXPECT_EQ(t, config.Address, c.address);
      CHILD_EXPECT_EQ(t, config.Port, c.port);
      CHILD_EXPECT_EQ(t, config.MetricsPath, c.path);
      CHILD_EXPECT_EQ(t, config.Logging.Level, "debug");
      std::vector<std::string> want;
      if (!c.warning.empty()) want.emplace_back(c.warning);
      CHILD_EXPECT_EQ(t, t.TakeLog(), want);
    }

    // An empty primary file makes Unpack fail, so loadConfig returns that error unchanged and logs
    // it again under its own prefix, after Unpack's own record.
    WriteFile(kPrimary, "");
    Config config;
    CHILD_EXPECT_EQ(t, Text(loadConfig(config, {.config = "", .listen_address = ":1", .telemetry_path = "/x"})),
                    "解析配置文件失败: EOF");
    CHILD_EXPECT_EQ(t, t.TakeLog(),
                    (std::vector<std::string>{"ERROR 解析配置文件失败: EOF", "ERROR 加载配置失败: 解析配置文件失败: EOF"}));
  });
}

}  // namespace
}  // namespace conntally::config
