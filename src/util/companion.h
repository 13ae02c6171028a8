// Companion: a second thread that works for one thread, so that a piece of one request's
// work can run beside the rest of it (decoding a socket table while the kernel produces
// the next pages).
//
// Each thread gets its own companion at its first call of ForThisThread; it is kept for
// the thread's later work, sleeps while it has none, and ends when its thread ends. It runs
// one job at a time, started and waited for by its own thread only, so two requests never
// queue behind each other's jobs. The companion is named after its thread ("<name>-aux"),
// so that tools tell whose work it does.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace conntally::util {

class Companion {
 public:
  // The calling thread's companion; null when no thread can be started (a process or
  // memory limit), and the caller then does the work itself.
  static Companion* ForThisThread();

  Companion(const Companion&) = delete;
  Companion& operator=(const Companion&) = delete;
  ~Companion();

  // Runs `job` on the companion. The previous job must have been waited for.
  void Start(std::function<void()> job);
  // Returns once the job started last has returned.
  void Wait();

  // Runs `beside` on the companion and `here` on the calling thread, and returns once
  // both have returned; both run here, one after the other, when there is no companion.
  static void RunBoth(const std::function<void()>& here, std::function<void()> beside);

 private:
  Companion();
  void Work();

  const std::string name_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::function<void()> job_;  // guarded by mu_
  bool busy_ = false;          // guarded by mu_
  bool exit_ = false;          // guarded by mu_
  std::thread thread_;
};

}  // namespace conntally::util
