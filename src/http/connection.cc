#include "http/connection.h"

namespace conntally::http {

bool ConnectionSet::Add(const std::shared_ptr<Connection>& connection) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  live_.emplace(connection.get(), connection);
  return true;
}

void ConnectionSet::Remove(Connection* connection) {
  std::lock_guard lock(mu_);
  live_.erase(connection);
  if (live_.empty()) empty_.notify_all();
}

std::vector<std::shared_ptr<Connection>> ConnectionSet::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  return LiveLocked();
}

std::vector<std::shared_ptr<Connection>> ConnectionSet::Live() {
  std::lock_guard lock(mu_);
  return LiveLocked();
}

bool ConnectionSet::WaitEmpty(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  return empty_.wait_until(lock, deadline, [this] { return live_.empty(); });
}

std::vector<std::shared_ptr<Connection>> ConnectionSet::LiveLocked() {
  std::vector<std::shared_ptr<Connection>> live;
  for (auto& [ptr, weak] : live_) {
    if (auto connection = weak.lock()) live.push_back(std::move(connection));
  }
  return live;
}

}  // namespace conntally::http
