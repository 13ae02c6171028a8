// RequestMemory: a bound on the bytes that the requests of one server hold together while
// they are read and answered (read buffers, parsed fields), shared by every connection.
// What a request took is given back as its reply begins to be written, so that a client
// that reads no replies holds none of it.
//
// Holders take bytes before they use them and give them back when done. A holder may
// always grow up to `small` bytes while the total stays within `total`; growing past
// `small` must also leave `reserve` bytes untaken, so that a few large requests can never
// keep the small ones (a scrape is a few hundred bytes) out. A refused Take changes
// nothing. Force takes without asking, for bytes already spent (a parsed copy of a head
// whose buffer is about to be given back).
//
// Thread-safety: every member may be called from any thread at once.
#pragma once

#include <atomic>
#include <cstddef>

namespace conntally::http {

class RequestMemory {
 public:
  RequestMemory(std::size_t total, std::size_t small, std::size_t reserve)
      : total_(total), small_(small), reserve_(reserve) {}

  // Takes `n` more bytes for a holder that then holds `held_after` bytes; false (nothing
  // taken) when that would pass the bound.
  bool Take(std::size_t n, std::size_t held_after);
  void Force(std::size_t n) { used_.fetch_add(n, std::memory_order_relaxed); }
  void Give(std::size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }

  std::size_t used() const { return used_.load(std::memory_order_relaxed); }

 private:
  const std::size_t total_;
  const std::size_t small_;
  const std::size_t reserve_;
  std::atomic<std::size_t> used_{0};
};

// What one holder has taken: given back by Set(0) or by the destructor.
class MemoryLease {
 public:
  explicit MemoryLease(RequestMemory& memory) : memory_(memory) {}
  ~MemoryLease() { memory_.Give(held_); }
  MemoryLease(const MemoryLease&) = delete;
  MemoryLease& operator=(const MemoryLease&) = delete;

  // Grows (asking) or shrinks (giving back) to `n` bytes; false when growth was refused.
  bool Resize(std::size_t n);
  // Grows to `n` bytes without asking.
  void ForceResize(std::size_t n);
  std::size_t held() const { return held_; }

 private:
  RequestMemory& memory_;
  std::size_t held_ = 0;
};

}  // namespace conntally::http
