#include "aws/connection_pool.h"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/loop.h"

namespace aws {

// A State lives behind a shared pointer so that the sweep timer can hold it weakly.
struct ConnectionPool::State : std::enable_shared_from_this<State> {
  struct Host {
    // Goes down for each idle connection found closed or expired, and for each release that does
    // not keep its connection.
    std::size_t open = 0;                           // in use and idle
    std::vector<std::unique_ptr<Connection>> idle;  // the most recently kept last
  };

  explicit State(PoolLimits l) : limits(l) {}

  // Comes back after `idle_timeout` to close the connections idle for that
  // long. Called with `mu` held.
  void schedule_sweep() {
    // Only one timer wait is pending at a time; that pending sweep looks at every host.
    if (sweeping) return;
    sweeping = true;
    if (!sweeper) sweeper.emplace(core::loop::io());
    sweeper->expires_after(limits.idle_timeout);
    sweeper->async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
      if (auto self = weak.lock(); self && !ec) self->sweep();
    });
  }

  void sweep() {
    std::vector<std::unique_ptr<Connection>> expired;
    bool wake = false;
    {
      std::lock_guard lock(mu);
      sweeping = false;
      const auto now = std::chrono::steady_clock::now();
      bool left = false;
      for (auto& [key, host] : hosts) {
        // Expired connections move to the front while the rest keep their order, so idle.back()
        // stays the most recently kept. With a 60 s timeout and connections idle 90 s, 70 s and 10
        // s, the first two are taken, open drops by 2, and the 10 s one stays.
        auto fresh = std::stable_partition(host.idle.begin(), host.idle.end(), [&](const auto& c) {
          return now - c->idle_since() >= limits.idle_timeout;
        });
        for (auto it = host.idle.begin(); it != fresh; ++it) expired.push_back(std::move(*it));
        host.open -= static_cast<std::size_t>(fresh - host.idle.begin());
        host.idle.erase(host.idle.begin(), fresh);
        left = left || !host.idle.empty();
      }
      // The timer is re-armed only while idle connections remain; otherwise the next kept
      // connection arms it.
      if (left) schedule_sweep();
      // Expired connections free places, so waiters are woken. They are woken after the lock is
      // released, and the connections are destroyed when the function returns.
      wake = !expired.empty() && waiting > 0;
    }
    if (wake) room.notify_all();
  }

  const PoolLimits limits;
  std::mutex mu;
  std::unordered_map<std::string, Host> hosts;
  core::loop::Condition room;  // notified when a place is given back
  std::size_t waiting = 0;     // sends waiting in acquire()
  // Made with the first kept connection: a client that never sends leaves
  // the loop alone.
  std::optional<boost::asio::steady_timer> sweeper;
  bool sweeping = false;
};

ConnectionPool::ConnectionPool(PoolLimits limits) : state_(std::make_shared<State>(limits)) {}

// Cancelling makes a pending wait finish with an error, so no sweep runs. The sweeper is touched
// only under mu.
ConnectionPool::~ConnectionPool() {
  std::lock_guard lock(state_->mu);
  if (state_->sweeper) state_->sweeper->cancel();
}

std::expected<std::unique_ptr<Connection>, Failure> ConnectionPool::acquire(
    const std::shared_ptr<core::Context>& ctx, const std::string& key) {
  // Declared before the lock, so these are destroyed after the lock is released, and closing
  // happens outside the mutex.
  std::vector<std::unique_ptr<Connection>> closed;  // closed once the lock is let go
  std::unique_lock lock(state_->mu);
  // The first use of a key creates its entry with no connections.
  State::Host& host = state_->hosts[key];
  for (;;) {
    while (!host.idle.empty()) {
      auto c = std::move(host.idle.back());
      host.idle.pop_back();
      // A stale idle connection is dropped and its place is freed.
      if (c->idle_and_open()) return c;
      closed.push_back(std::move(c));
      --host.open;
    }
    if (host.open < state_->limits.max_open_per_host) {
      ++host.open;
      // Each closed connection freed a place, but this caller takes only one. With two closed, one
      // place is left, so waiters are woken to claim it.
      if (closed.size() > 1 && state_->waiting > 0) state_->room.notify_all();
      // Null tells the caller to dial. The place was already counted in open, so it is reserved
      // until release().
      return nullptr;
    }
    // Checked before each wait, so an ended context never blocks here.
    if (ctx->done()) return std::unexpected(Failure{HttpError::Step::Canceled, {}, {}});
    ++state_->waiting;
    // The wait gives up mu, and the loop looks at the idle list again because another waiter may
    // have taken the freed place.
    state_->room.wait(lock, ctx);
    --state_->waiting;
  }
}

void ConnectionPool::release(const std::string& key, std::unique_ptr<Connection> c, bool reusable) {
  bool wake = false;
  {
    std::lock_guard lock(state_->mu);
    State::Host& host = state_->hosts[key];
    // A null connection, one that is not reusable, or a full idle list all give the place back
    // instead of keeping the connection.
    if (c && reusable && host.idle.size() < state_->limits.max_idle_per_host) {
      c->idle();
      host.idle.push_back(std::move(c));
      state_->schedule_sweep();
    } else {
      --host.open;
    }
    wake = state_->waiting > 0;
  }
  // Closes a connection that was not kept, after the lock is let go. A kept connection has already
  // been moved out, so this does nothing then.
  c.reset();
  if (wake) state_->room.notify_all();
}

}  // namespace aws
