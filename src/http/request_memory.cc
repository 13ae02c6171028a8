/*
 * Enforces the shared byte bound with a lock-free Take, and lets a lease resize itself through
 * Take, Give and Force.
 */
#include "http/request_memory.h"

namespace conntally::http {

bool RequestMemory::Take(std::size_t n, std::size_t held_after) {
  // With total 100, small 10 and reserve 30, a holder ending at 10 bytes may fill usage to 100,
  // but one ending at 11 only to 70.
  const std::size_t limit = held_after > small_ ? (total_ > reserve_ ? total_ - reserve_ : 0) : total_;
  std::size_t used = used_.load(std::memory_order_relaxed);
  do {
    if (used > limit || n > limit - used) return false;
  } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
  return true;
}

bool MemoryLease::Resize(std::size_t n) {
  if (n <= held_) {
    memory_.Give(held_ - n);
    held_ = n;
    return true;
  }
  if (!memory_.Take(n - held_, n)) return false;
  held_ = n;
  return true;
}

void MemoryLease::ForceResize(std::size_t n) {
  if (n <= held_) {
    Resize(n);
    return;
  }
  memory_.Force(n - held_);
  held_ = n;
}

}  // namespace conntally::http
