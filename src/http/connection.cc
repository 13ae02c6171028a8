/*
 * Keeps two intrusive lists under one mutex: active connections ordered by latest activity, and
 * those given up but not yet destroyed. Add and Touch append at the newest end, and the GiveUp
 * calls take from the oldest end into the given-up list. Remove, called from each destructor,
 * unlinks from whichever list holds the connection and wakes WaitEmpty once both lists are empty.
 * Connections are reached through their weak self_, so one already being destroyed is never handed
 * out but stays listed until its Remove.
 */
#include "http/connection.h"

namespace conntally::http {

// Precondition: `c` is in neither list. On an empty list `c` becomes both ends.
void ConnectionSet::List::Append(Connection* c) {
  c->older_ = newest;
  c->newer_ = nullptr;
  if (newest != nullptr) {
    newest->newer_ = c;
  } else {
    oldest = c;
  }
  newest = c;
  ++size;
}

// Clearing the links keeps a later Append from inheriting stale neighbours.
void ConnectionSet::List::Unlink(Connection* c) {
  if (c->older_ != nullptr) {
    c->older_->newer_ = c->newer_;
  } else {
    oldest = c->newer_;
  }
  if (c->newer_ != nullptr) {
    c->newer_->older_ = c->older_;
  } else {
    newest = c->older_;
  }
  c->older_ = c->newer_ = nullptr;
  --size;
}

bool ConnectionSet::Add(const std::shared_ptr<Connection>& connection, Clock::time_point now, std::size_t limit,
                        std::vector<std::shared_ptr<Connection>>* give_up) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  Connection* c = connection.get();
  c->self_ = connection;
  c->active_ = now;
  c->idle_ = false;
  c->given_up_ = false;
  c->listed_ = true;
  while (limit > 0 && active_.size >= limit) GiveUpLocked(active_.oldest, give_up);
  active_.Append(c);
  return true;
}

void ConnectionSet::Touch(Connection* connection, bool idle, Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (!connection->listed_) return;
  connection->idle_ = idle;
  connection->active_ = now;
  // A given-up connection records the time but stays in the given-up list. The newest is already
  // at the tail and needs no move.
  if (connection->given_up_ || active_.newest == connection) return;
  active_.Unlink(connection);
  active_.Append(connection);
}

std::shared_ptr<Connection> ConnectionSet::GiveUpOldest() {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<Connection>> out;
  while (out.empty() && active_.oldest != nullptr) GiveUpLocked(active_.oldest, &out);
  return out.empty() ? nullptr : std::move(out.front());
}

std::vector<std::shared_ptr<Connection>> ConnectionSet::GiveUpIdle(Clock::time_point now, Clock::duration limit) {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<Connection>> out;
  // Oldest activity first: the walk ends at the first connection active within the limit.
  // A busy one passed on the way has limits of its own (the request and write times).
  for (Connection* c = active_.oldest; c != nullptr && now - c->active_ > limit;) {
    // Taken first, because GiveUpLocked rewrites `c`'s links.
    Connection* next = c->newer_;
    // The test is strict: idle since 14 s under a 10 s limit is kept at 24 s and given up at 25 s.
    if (c->idle_) GiveUpLocked(c, &out);
    c = next;
  }
  return out;
}

void ConnectionSet::GiveUpLocked(Connection* c, std::vector<std::shared_ptr<Connection>>* out) {
  active_.Unlink(c);
  given_up_.Append(c);
  c->given_up_ = true;
  // One already being destroyed leaves by Remove.
  if (auto connection = c->self_.lock(); connection && out != nullptr) out->push_back(std::move(connection));
}

void ConnectionSet::Remove(Connection* connection) {
  std::lock_guard lock(mu_);
  if (!connection->listed_) return;  // never added: it came as the set closed
  connection->listed_ = false;
  (connection->given_up_ ? given_up_ : active_).Unlink(connection);
  // Wakes waiters only once the last connection of both lists is gone.
  if (active_.size == 0 && given_up_.size == 0) empty_.notify_all();
}

std::vector<std::shared_ptr<Connection>> ConnectionSet::Close() {
  std::lock_guard lock(mu_);
  // Set before listing, so any later Add returns false and adds nothing.
  closed_ = true;
  return LiveLocked();
}

std::vector<std::shared_ptr<Connection>> ConnectionSet::Live() {
  std::lock_guard lock(mu_);
  return LiveLocked();
}

std::size_t ConnectionSet::Active() {
  std::lock_guard lock(mu_);
  return active_.size;
}

bool ConnectionSet::WaitEmpty(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  return empty_.wait_until(lock, deadline, [this] { return active_.size == 0 && given_up_.size == 0; });
}

std::vector<std::shared_ptr<Connection>> ConnectionSet::LiveLocked() {
  std::vector<std::shared_ptr<Connection>> live;
  live.reserve(active_.size + given_up_.size);
  for (const List* list : {&active_, &given_up_}) {
    for (Connection* c = list->oldest; c != nullptr; c = c->newer_) {
      if (auto connection = c->self_.lock()) live.push_back(std::move(connection));
    }
  }
  return live;
}

}  // namespace conntally::http
