// The loop's waits: CancelOnEnd (with every guard's deadline behind one
// timer), sleep_for, wait_readable and Condition.
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/system_timer.hpp>
#include <cstdint>
#include <limits>
#include <map>
#include <vector>

#include "core/detail/loop_strand.h"
#include "core/loop.h"

namespace core::loop {

namespace net = boost::asio;
using detail::Strand;
using detail::waiter_strand;

// ---- CancelOnEnd ------------------------------------------------------------

struct CancelOnEnd::State {
  enum class Phase { Armed, Running, Done, Disarmed };

  State(const Strand& s, std::function<void()> c) : strand(s), cancel(std::move(c)) {}

  // In the strand.
  void fire() {
    {
      std::lock_guard lock(mu);
      if (phase != Phase::Armed) return;
      phase = Phase::Running;
    }
    cancel();
    {
      std::lock_guard lock(mu);
      phase = Phase::Done;
    }
    done.notify_all();
  }

  Strand strand;
  std::function<void()> cancel;
  mutable std::mutex mu;
  std::condition_variable done;
  Phase phase = Phase::Armed;
  std::optional<std::pair<Context::Clock::time_point, std::uint64_t>> deadline_key;
  Context::Subscription subscription;
};

namespace {

// The deadlines of every CancelOnEnd, behind one timer of the loop. The timer
// is set again only for a deadline earlier than the one it waits for: guards
// that come and go with later deadlines (one per HTTP exchange, each with its
// invocation's deadline) cost the loop no system call. When the timer is due,
// it runs the actions of the deadlines that have passed and waits for the
// earliest of those left. Safe for concurrent use.
class Deadlines {
 public:
  using Clock = Context::Clock;
  using Key = std::pair<Clock::time_point, std::uint64_t>;

  static Deadlines& get() {
    static auto* d = new Deadlines;  // never destroyed, as the loop
    return *d;
  }

  // Runs `due` on the loop thread once `deadline` has passed, unless removed
  // first. The key is for remove().
  Key add(Clock::time_point deadline, std::function<void()> due) {
    std::lock_guard lock(mu_);
    Key key{deadline, next_id_++};
    entries_.emplace(key, std::move(due));
    if (!armed_ || deadline < *armed_) arm(deadline);
    return key;
  }

  // Forgets the deadline; nothing when it has already been run.
  void remove(const Key& key) {
    std::lock_guard lock(mu_);
    entries_.erase(key);  // the timer, if due, finds nothing to run
  }

 private:
  // With mu_ held.
  void arm(Clock::time_point when) {
    armed_ = when;
    timer_.expires_at(when);  // a wait already set ends, aborted
    timer_.async_wait([this](const boost::system::error_code& ec) {
      if (!ec) on_due();
    });
  }

  void on_due() {
    std::vector<std::function<void()>> due;
    {
      std::lock_guard lock(mu_);
      armed_.reset();
      auto end = entries_.lower_bound(Key{Clock::now(), std::numeric_limits<std::uint64_t>::max()});
      for (auto it = entries_.begin(); it != end; ++it) due.push_back(std::move(it->second));
      entries_.erase(entries_.begin(), end);
      if (!entries_.empty()) arm(entries_.begin()->first.first);
    }
    for (auto& f : due) f();
  }

  std::mutex mu_;
  std::map<Key, std::function<void()>> entries_;
  std::uint64_t next_id_ = 0;
  net::system_timer timer_{io()};
  std::optional<Clock::time_point> armed_;  // when the timer's wait ends
};

}  // namespace

CancelOnEnd::CancelOnEnd(const std::shared_ptr<Context>& ctx, std::function<void()> cancel)
    : state_(std::make_shared<State>(waiter_strand(), std::move(cancel))) {
  if (auto deadline = ctx->deadline()) {
    state_->deadline_key = Deadlines::get().add(
        *deadline, [s = state_] { net::dispatch(s->strand, [s] { s->fire(); }); });
  }
  state_->subscription = ctx->on_cancel([s = state_] { net::post(s->strand, [s] { s->fire(); }); });
}

CancelOnEnd::~CancelOnEnd() {
  state_->subscription = {};
  {
    std::unique_lock lock(state_->mu);
    if (state_->phase == State::Phase::Armed) {
      state_->phase = State::Phase::Disarmed;
    } else {
      state_->done.wait(lock, [this] { return state_->phase != State::Phase::Running; });
    }
  }
  if (state_->deadline_key) Deadlines::get().remove(*state_->deadline_key);
}

bool CancelOnEnd::fired() const {
  std::lock_guard lock(state_->mu);
  return state_->phase == State::Phase::Running || state_->phase == State::Phase::Done;
}

// ---- waits ------------------------------------------------------------------

bool sleep_for(const std::shared_ptr<Context>& ctx, std::chrono::nanoseconds duration) {
  if (!on_task()) return ctx->sleep_for(duration);
  if (ctx->done()) return false;
  net::steady_timer timer(io(), duration);
  CancelOnEnd guard(ctx, [&timer] { timer.cancel(); });
  auto [ec] =
      await<boost::system::error_code>([&](auto handler) { timer.async_wait(std::move(handler)); });
  return !ec && !guard.fired();
}

Ready wait_readable(int fd, const std::shared_ptr<Context>& ctx,
                    std::chrono::steady_clock::time_point until) {
  if (ctx->done()) return Ready::Ended;
  const Strand& strand = waiter_strand();
  net::posix::stream_descriptor descriptor(io());
  boost::system::error_code error;
  descriptor.assign(fd, error);
  if (error) return Ready::Readable;  // what cannot be waited for is read at once
  net::steady_timer timer(io(), until);
  std::optional<Ready> result;
  int pending = 2;
  {
    // All three run in `strand`: the guard's action, and the two handlers.
    auto settle = [&](Ready ready) {
      if (result) return;
      result = ready;
      boost::system::error_code ignored;
      descriptor.cancel(ignored);
      timer.cancel();
    };
    CancelOnEnd guard(ctx, [&] { settle(Ready::Ended); });
    detail::suspend([&](std::function<void()> resume) {
      auto finish = [&pending, resume = std::move(resume)] {
        if (--pending == 0) resume();
      };
      descriptor.async_wait(net::posix::descriptor_base::wait_read,
                            net::bind_executor(strand, [&, finish](boost::system::error_code ec) {
                              if (ec != net::error::operation_aborted) settle(Ready::Readable);
                              finish();
                            }));
      timer.async_wait(net::bind_executor(strand, [&, finish](boost::system::error_code ec) {
        if (!ec) settle(Ready::TimedOut);
        finish();
      }));
    });
  }
  descriptor.release();
  return result.value_or(Ready::Ended);
}

// ---- Condition ----------------------------------------------------------------

namespace {

// One wait on a Condition: woken once, by notify_all() or by the end of the
// waiter's context, whichever comes first.
struct Waiter {
  std::mutex mu;
  bool woken = false;
  bool listed = true;  // guarded by the Condition's mutex
  std::function<void()> resume;

  void wake() {
    std::function<void()> r;
    {
      std::lock_guard lock(mu);
      if (woken) return;
      woken = true;
      r = std::move(resume);
    }
    if (r) r();
  }

  void arm(std::function<void()> r) {
    {
      std::lock_guard lock(mu);
      if (!woken) {
        resume = std::move(r);
        return;
      }
    }
    r();
  }
};

}  // namespace

struct Condition::State {
  std::mutex mu;
  std::vector<std::shared_ptr<Waiter>> waiters;
};

Condition::Condition() : state_(std::make_unique<State>()) {}
Condition::~Condition() = default;

void Condition::wait(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Context>& ctx) {
  if (ctx->done()) return;
  auto waiter = std::make_shared<Waiter>();
  {
    std::lock_guard state_lock(state_->mu);
    state_->waiters.push_back(waiter);
  }
  lock.unlock();
  {
    CancelOnEnd guard(ctx, [waiter] { waiter->wake(); });
    detail::suspend([&](std::function<void()> resume) { waiter->arm(std::move(resume)); });
  }
  {
    std::lock_guard state_lock(state_->mu);
    if (waiter->listed) std::erase(state_->waiters, waiter);
  }
  lock.lock();
}

void Condition::notify_all() {
  std::vector<std::shared_ptr<Waiter>> woken;
  {
    std::lock_guard state_lock(state_->mu);
    woken.swap(state_->waiters);
    for (auto& w : woken) w->listed = false;
  }
  for (auto& w : woken) w->wake();
}

}  // namespace core::loop
