/*
 * Implements contexts as a tree. Each child holds its parent and subscribes to the parent's
 * cancellation in follow_parent, so a cancel() runs down the tree as each context's callbacks
 * cancel its children. Deadlines are never pushed: done(), err() and sleep_for compare the clock
 * with deadline_, which make_child has already set to the earlier of the child's and the parent's.
 * mu_ guards the cancel state and the callback list, and run_mu_ is held while callbacks run, so
 * that a Subscription being destroyed waits for them.
 */
#include "core/context.h"

#include <algorithm>

#include "core/loop.h"

namespace core {

Context::Context(std::shared_ptr<Context> parent, std::optional<Clock::time_point> deadline)
    : parent_(std::move(parent)), deadline_(deadline) {}

Context::~Context() = default;

std::shared_ptr<Context> Context::background() {
  // Never destroyed: the loop's tasks may wait on it while the process exits.
  static const auto* root =
      new std::shared_ptr<Context>(std::make_shared<Context>(nullptr, std::nullopt));
  return *root;
}

// There is no parent to follow here; descendants still reach `info` through invocation(), which
// walks parent_ upward.
std::shared_ptr<Context> Context::for_invocation(InvocationInfo info, Clock::time_point deadline) {
  auto ctx = std::make_shared<Context>(nullptr, deadline);
  ctx->invocation_ = std::make_shared<const InvocationInfo>(std::move(info));
  return ctx;
}

const InvocationInfo* Context::invocation() const {
  // The nearest context that carries info wins, so a context made deeper down would shadow its
  // ancestors'.
  for (const Context* c = this; c != nullptr; c = c->parent_.get()) {
    if (c->invocation_) return c->invocation_.get();
  }
  return nullptr;
}

namespace {
// A child that inherits the parent's deadline when it is the earlier one, and
// is cancelled together with its parent.
std::shared_ptr<Context> make_child(const std::shared_ptr<Context>& parent,
                                    std::optional<Context::Clock::time_point> deadline) {
  // With a parent deadline of 10:00, a request for 11:00 gives 10:00, no request gives 10:00, and
  // 9:00 stays 9:00.
  if (auto inherited = parent->deadline(); inherited && (!deadline || *inherited < *deadline)) {
    deadline = inherited;
  }
  return std::make_shared<Context>(parent, deadline);
}
}  // namespace

// This runs after construction because weak_from_this needs the owning shared_ptr. The callback
// captures a weak reference, so the parent's list does not keep the child alive. If the parent is
// already cancelled, on_cancel runs the callback at once and the child starts out cancelled.
void Context::follow_parent() {
  std::weak_ptr<Context> weak = weak_from_this();
  parent_subscription_ = parent_->on_cancel([weak] {
    if (auto c = weak.lock()) c->cancel();
  });
}

std::shared_ptr<Context> Context::with_deadline(const std::shared_ptr<Context>& parent,
                                                Clock::time_point deadline) {
  auto child = make_child(parent, deadline);
  child->follow_parent();
  return child;
}

std::pair<std::shared_ptr<Context>, Context::CancelFn> Context::with_cancel(
    const std::shared_ptr<Context>& parent) {
  auto child = make_child(parent, std::nullopt);
  child->follow_parent();
  // The function holds the child weakly: once the child is gone, running it does nothing.
  std::weak_ptr<Context> weak = child;
  return {child, [weak] {
            if (auto c = weak.lock()) c->cancel();
          }};
}

bool Context::done() const {
  std::lock_guard lock(mu_);
  return cancelled_ || (deadline_ && Clock::now() >= *deadline_);
}

std::string Context::err() const {
  std::lock_guard lock(mu_);
  const bool expired = deadline_ && Clock::now() >= *deadline_;
  // A cancel counts as "canceled" only if it came before the deadline. With a deadline of 10:00, a
  // cancel at 10:01 reads "context deadline exceeded".
  if (cancelled_ && (!deadline_ || cancelled_at_ < *deadline_)) return "context canceled";
  if (expired || cancelled_) return "context deadline exceeded";
  return "";
}

void Context::cancel() {
  std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;
  // run_mu_ is held across the whole run so that unsubscribe can wait for it. It is recursive
  // because a callback that drops a Subscription to this same context locks it again on this
  // thread.
  std::lock_guard run(run_mu_);
  {
    std::lock_guard lock(mu_);
    if (cancelled_) return;
    cancelled_ = true;
    cancelled_at_ = Clock::now();
    // The callbacks run outside mu_, so a callback may call on_cancel or done() on this context
    // without deadlock.
    callbacks.swap(callbacks_);
  }
  // This wakes the threads blocked in sleep_for.
  cv_.notify_all();
  for (auto& [id, callback] : callbacks) callback();
}

Context::Subscription Context::on_cancel(std::function<void()> callback) {
  {
    std::lock_guard lock(mu_);
    // Checking and appending under mu_ means a racing cancel() either takes this callback from
    // callbacks_ or is seen here, so it runs exactly once. The empty Subscription returned below
    // has no ctx_, so its destructor does nothing.
    if (!cancelled_) {
      Subscription sub;
      sub.ctx_ = shared_from_this();
      sub.id_ = next_id_++;
      callbacks_.emplace_back(sub.id_, std::move(callback));
      return sub;
    }
  }
  callback();
  return {};
}

void Context::unsubscribe(std::uint64_t id) {
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(callbacks_.begin(), callbacks_.end(),
                           [id](const auto& entry) { return entry.first == id; });
    if (it != callbacks_.end()) {
      // If the id is not found, cancel() has already taken it. Locking run_mu_ then blocks until
      // those callbacks finish.
      callbacks_.erase(it);
      return;
    }
  }
  // Already taken by cancel(): wait until the callbacks have run.
  std::lock_guard run(run_mu_);
}

bool Context::sleep_for(std::chrono::nanoseconds duration) {
  // A task gives its thread back to the loop while it sleeps.
  if (loop::on_task()) return loop::sleep_for(shared_from_this(), duration);
  // The wait is clipped at the deadline. With a deadline 5ms away, a 30s sleep waits 5ms and
  // returns false.
  auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(duration);
  bool limited_by_deadline = false;
  if (deadline_ && *deadline_ <= until) {
    until = *deadline_;
    limited_by_deadline = true;
  }
  std::unique_lock lock(mu_);
  cv_.wait_until(lock, until, [this] { return cancelled_; });
  if (cancelled_) return false;
  return !(limited_by_deadline && Clock::now() >= until);
}

Context::Subscription::Subscription(Subscription&& other) noexcept
    : ctx_(std::move(other.ctx_)), id_(other.id_) {
  // A zero id and an empty ctx_ make the moved-from destructor do nothing.
  other.id_ = 0;
}

Context::Subscription& Context::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    // The current registration is dropped before the other's is taken over.
    if (ctx_) ctx_->unsubscribe(id_);
    ctx_ = std::move(other.ctx_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

Context::Subscription::~Subscription() {
  if (ctx_) ctx_->unsubscribe(id_);
}

}  // namespace core
