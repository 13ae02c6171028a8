// ObjectPool: large working buffers (a read window, a deflate state, a scrape's body) kept
// between the requests that need them, shared by all threads.
//
// A request takes an object for as long as it works (Take, returning a Lease that gives
// the object back when it ends) and finds it as the last request left it, its memory
// already touched; the pool makes a new one when none is idle. At most `keep` idle objects
// are kept; one given back beyond that is freed. So the memory held between requests
// follows how many requests work at once, not how many threads could serve them. Safe for
// use from any number of threads.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace conntally::util {

template <typename T>
class ObjectPool {
 public:
  // An object taken from the pool, given back when the lease ends.
  class Lease {
   public:
    Lease(Lease&& other) noexcept : pool_(other.pool_), object_(std::move(other.object_)) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (object_ != nullptr) pool_->Give(std::move(object_));
    }
    T& operator*() const { return *object_; }
    T* operator->() const { return object_.get(); }
    T* get() const { return object_.get(); }

   private:
    friend class ObjectPool;
    Lease(ObjectPool* pool, std::unique_ptr<T> object) : pool_(pool), object_(std::move(object)) {}
    ObjectPool* pool_;
    std::unique_ptr<T> object_;
  };

  // `make` (callable as std::unique_ptr<T>()) makes a new object when none is idle.
  template <typename Make>
  ObjectPool(std::size_t keep, Make make) : keep_(keep), make_(std::move(make)) {}
  ObjectPool(const ObjectPool&) = delete;
  ObjectPool& operator=(const ObjectPool&) = delete;

  // An idle object, the one given back last; a new one when none is idle.
  Lease Take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        std::unique_ptr<T> object = std::move(idle_.back());
        idle_.pop_back();
        return Lease(this, std::move(object));
      }
    }
    return Lease(this, make_());
  }

  // How many idle objects the pool holds.
  std::size_t Idle() const {
    std::lock_guard lock(mu_);
    return idle_.size();
  }

 private:
  void Give(std::unique_ptr<T> object) {
    std::unique_lock lock(mu_);
    if (idle_.size() < keep_) {
      idle_.push_back(std::move(object));
      return;
    }
    lock.unlock();  // freed outside the lock
    object.reset();
  }

  const std::size_t keep_;
  std::function<std::unique_ptr<T>()> make_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<T>> idle_;  // guarded by mu_
};

}  // namespace conntally::util
