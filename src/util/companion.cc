/*
 * Runs jobs on one helper thread per calling thread, kept in a thread-local owner. Start waits
 * until the helper is idle, stores the job under mu_ and sets busy_; Work wakes, takes the job,
 * runs it without the lock, then clears busy_ and notifies. Wait and the destructor both block
 * until busy_ is false, and the destructor then sets exit_ and joins.
 */
#include "util/companion.h"

#include <pthread.h>

#include <algorithm>
#include <memory>
#include <new>
#include <system_error>
#include <utility>

namespace conntally::util {
namespace {

// "<this thread's name>-aux", within the 15 bytes a thread name may have.
std::string AuxName() {
  char name[16] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return "aux";
  std::string text(name);
  // 11 bytes plus "-aux" make 15, the most a thread name may hold besides its terminating NUL.
  text.resize(std::min<std::size_t>(text.size(), 11));
  return text + "-aux";
}

// Destroyed at thread exit, which joins that thread's companion.
thread_local std::unique_ptr<Companion> tls_companion;

}  // namespace

Companion* Companion::ForThisThread() {
  if (tls_companion == nullptr) {
    try {
      tls_companion.reset(new Companion());
    } catch (const std::system_error&) {
      // Thrown by std::thread when no thread can be started.
      return nullptr;
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }
  return tls_companion.get();
}

// thread_ is declared last, so name_ and the lock are built before Work runs.
Companion::Companion() : name_(AuxName()), thread_([this] { Work(); }) {}

Companion::~Companion() {
  {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return !busy_; });
    exit_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void Companion::Start(std::function<void()> job) {
  {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return !busy_; });
    job_ = std::move(job);
    busy_ = true;
  }
  changed_.notify_all();
}

void Companion::Wait() {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return !busy_; });
}

void Companion::RunBoth(const std::function<void()>& here, std::function<void()> beside) {
  Companion* companion = ForThisThread();
  if (companion == nullptr) {
    here();
    beside();
    return;
  }
  companion->Start(std::move(beside));
  here();
  companion->Wait();
}

void Companion::Work() {
  pthread_setname_np(pthread_self(), name_.c_str());
  std::unique_lock lock(mu_);
  for (;;) {
    changed_.wait(lock, [&] { return busy_ || exit_; });
    // busy_ is checked first, so a job already started still runs before exit.
    if (!busy_) return;
    std::function<void()> job = std::move(job_);
    lock.unlock();
    job();
    job = nullptr;  // what the job holds is released before its end is announced
    lock.lock();
    busy_ = false;
    changed_.notify_all();
  }
}

}  // namespace conntally::util
