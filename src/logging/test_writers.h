// Writers for tests: one that keeps every record in memory and fails on demand, one that
// keeps the level and message of each record.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "logging/writer.h"

namespace conntally::logging::testing {

class MemoryWriter final : public Writer {
 public:
  util::Result<std::size_t> Write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    if (fail_) return util::Fail(fail_text_);
    writes_.emplace_back(bytes);
    return bytes.size();
  }
  std::vector<std::string> writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }
  std::string all() const {
    std::lock_guard lock(mu_);
    std::string s;
    for (const auto& w : writes_) s += w;
    return s;
  }
  void FailWith(std::string text) {
    std::lock_guard lock(mu_);
    fail_ = true;
    fail_text_ = std::move(text);
  }
  void Heal() {
    std::lock_guard lock(mu_);
    fail_ = false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> writes_;
  bool fail_ = false;
  std::string fail_text_;
};

// Keeps each file-form record as "<LEVEL> <message>", for tests that check what was
// logged at which level.
class RecordWriter final : public Writer {
 public:
  util::Result<std::size_t> Write(std::string_view bytes) override {
    // A file line is "[<LEVEL>] <time>  [<caller>]:  <message>\n".
    std::string_view line = bytes;
    if (line.ends_with('\n')) line.remove_suffix(1);
    const std::string_view level = line.substr(1, line.find(']') - 1);
    const std::string_view message = line.substr(line.find("]:  ") + 4);
    std::lock_guard lock(mu_);
    records_.push_back(std::string(level) + " " + std::string(message));
    return bytes.size();
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(records_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> records_;
};

}  // namespace conntally::logging::testing
