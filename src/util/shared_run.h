// SharedRun: one run of a costly producer serves every caller that asked for it while the
// run before was still at work.
//
// A caller gets the result of a run that began after the caller asked, never an older
// one. With no run at work, the caller runs the producer itself at once. With a run at
// work, the callers that come meanwhile wait for it to end and then share the next run,
// made by the first of them; so however many callers come at once, at most one run is at
// work and one more is waiting to start, and every run serves all the callers that came
// while the run before it worked. The producer runs on the thread of the caller that
// makes the run.
//
// Results are shared read-only (std::shared_ptr<const T>): a run's result lives as long as
// a caller holds it. A producer that throws ends its run without a result: its callers
// get null, the caller that made it gets the exception. Safe for use from any number of
// threads; the producer must not call Get of the same SharedRun.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

namespace conntally::util {

template <typename T>
class SharedRun {
 public:
  SharedRun() = default;
  SharedRun(const SharedRun&) = delete;
  SharedRun& operator=(const SharedRun&) = delete;

  // The result of a run of `produce` (callable as T()) begun after this call began; null
  // when that run threw.
  template <typename Produce>
  std::shared_ptr<const T> Get(Produce&& produce) {
    std::unique_lock lock(mu_);
    if (next_ != 0) {
      // The next run has not begun yet: it serves this caller too.
      ++waiters_;
      changed_.wait(lock, [&, run = next_] { return finished_ >= run; });
      // A later run's result, should one have ended meanwhile, is as good: it began later.
      std::shared_ptr<const T> result = latest_;
      Leave();
      return result;
    }
    if (working_) {
      // The run at work began before this call: this caller makes the next one, after it.
      next_ = started_ + 1;
      ++waiters_;
      changed_.wait(lock, [&] { return !working_; });
      Leave();
      next_ = 0;
    }
    const std::uint64_t run = ++started_;
    working_ = true;
    lock.unlock();
    std::shared_ptr<const T> result;
    try {
      result = std::make_shared<const T>(produce());
    } catch (...) {
      Publish(run, nullptr);
      throw;
    }
    Publish(run, result);
    return result;
  }

  // How many callers wait for a run to end, those sharing a run and its maker.
  int Waiting() const {
    std::lock_guard lock(mu_);
    return waiters_;
  }

 private:
  void Publish(std::uint64_t run, std::shared_ptr<const T> result) {
    std::lock_guard lock(mu_);
    finished_ = run;
    // Kept only for callers that wait: a result nobody waits for would stay alive until
    // the next run ends, however long that is.
    if (waiters_ > 0) latest_ = std::move(result);
    working_ = false;
    changed_.notify_all();
  }

  // A waiting caller is done with the shared state; the last one lets go of the result.
  void Leave() {
    if (--waiters_ == 0) latest_.reset();
  }

  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::uint64_t started_ = 0;   // runs begun; guarded by mu_
  std::uint64_t finished_ = 0;  // the last run ended; guarded by mu_
  std::uint64_t next_ = 0;      // the run whose maker waits for the one at work; guarded by mu_
  bool working_ = false;        // guarded by mu_
  int waiters_ = 0;             // guarded by mu_
  std::shared_ptr<const T> latest_;  // the result of run finished_ while callers wait; guarded by mu_
};

}  // namespace conntally::util
