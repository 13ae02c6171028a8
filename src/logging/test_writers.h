// Writers for tests: one that keeps every record in memory, one that fails on demand.
#pragma once

#include <mutex>
#include <string>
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

}  // namespace conntally::logging::testing
