// Idle keep-alive connections of the HTTP layer, kept per scheme, host and
// port for the next send.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "aws/dial.h"

namespace aws {

// Safe for concurrent use.
class ConnectionPool {
 public:
  explicit ConnectionPool(std::size_t max_idle_per_host) : max_idle_(max_idle_per_host) {}

  // The most recently kept connection to `key` that is still open; null when
  // none. Connections found closed are dropped.
  std::unique_ptr<Connection> take(const std::string& key);
  // Keeps `c` for the next send to `key`; closes it when `max_idle_per_host`
  // connections are kept already.
  void put(const std::string& key, std::unique_ptr<Connection> c);

 private:
  const std::size_t max_idle_;
  std::mutex mu_;
  std::unordered_map<std::string, std::vector<std::unique_ptr<Connection>>> idle_;
};

}  // namespace aws
