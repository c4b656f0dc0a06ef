#include "aws/connection_pool.h"

namespace aws {

std::unique_ptr<Connection> ConnectionPool::take(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = idle_.find(key);
  if (it == idle_.end()) return nullptr;
  auto& list = it->second;
  while (!list.empty()) {
    auto c = std::move(list.back());
    list.pop_back();
    if (c->idle_and_open()) return c;
  }
  return nullptr;
}

void ConnectionPool::put(const std::string& key, std::unique_ptr<Connection> c) {
  std::lock_guard lock(mu_);
  auto& list = idle_[key];
  c->idle_since = std::chrono::steady_clock::now();
  if (list.size() < max_idle_) list.push_back(std::move(c));
}

}  // namespace aws
