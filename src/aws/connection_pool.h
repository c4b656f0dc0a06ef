// The connections of the HTTP layer, per scheme, host and port: at most so
// many open at once, idle keep-alive ones kept for the next send and closed
// after a while.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>

#include "aws/dial.h"
#include "core/context.h"

namespace aws {

struct PoolLimits {
  std::size_t max_open_per_host;  // in use and idle
  std::size_t max_idle_per_host;
  std::chrono::steady_clock::duration idle_timeout;
};

// Safe for concurrent use.
class ConnectionPool {
 public:
  explicit ConnectionPool(PoolLimits limits);
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // A place for one connection to `key`, held until release(): the most
  // recently kept connection that is still open, else null, which gives the
  // right to open a new one. Waits while `max_open_per_host` are open; fails
  // (with the step Canceled) only when `ctx` ends first.
  std::expected<std::unique_ptr<Connection>, Failure> acquire(
      const std::shared_ptr<core::Context>& ctx, const std::string& key);
  // Gives back what acquire() gave: `c` is kept for the next send when
  // `reusable` (unless enough are kept), else closed; null when the
  // connection was never opened or has been closed.
  void release(const std::string& key, std::unique_ptr<Connection> c, bool reusable);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace aws
