// Cancellable contexts that carry a deadline.
//
// A Context ends when its deadline passes, when it is cancelled, or when its
// parent ends; a child never outlives its parent's deadline. Contexts are
// shared (std::shared_ptr) and safe for concurrent use.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace core {

// What the Lambda service tells about one invocation, carried by its context.
struct InvocationInfo {
  std::string request_id;
  std::string invoked_function_arn;
  std::string trace_id;  // the "x-amzn-trace-id" header text; empty when none
};

class Context : public std::enable_shared_from_this<Context> {
 public:
  using Clock = std::chrono::system_clock;
  using CancelFn = std::function<void()>;

  // A context that never ends.
  static std::shared_ptr<Context> background();
  // A child of `parent` that also ends at `deadline` (the earlier of the two).
  static std::shared_ptr<Context> with_deadline(const std::shared_ptr<Context>& parent,
                                                Clock::time_point deadline);
  // A child of `parent` and the operation that cancels it; running the
  // operation more than once does nothing more.
  static std::pair<std::shared_ptr<Context>, CancelFn> with_cancel(
      const std::shared_ptr<Context>& parent);

  // A root context for one invocation: ends at `deadline`, carries `info`.
  static std::shared_ptr<Context> for_invocation(InvocationInfo info, Clock::time_point deadline);

  // The invocation this context or an ancestor belongs to; null when none.
  const InvocationInfo* invocation() const;

  // The deadline, when this context or an ancestor has one.
  std::optional<Clock::time_point> deadline() const { return deadline_; }

  // True once the context has ended (cancelled, or its deadline has passed).
  bool done() const;

  // Why the context ended: "context canceled", "context deadline exceeded",
  // or empty while it has not ended.
  std::string err() const;

  // Calls `callback` once when the context is cancelled (explicitly or through
  // an ancestor), at once if it already is. The deadline does not trigger it:
  // a waiter arms its own timer at deadline(). The callback runs on the
  // cancelling thread and must not block. Destroying the returned handle
  // unregisters the callback; after the destructor returns, it will not run.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&&) noexcept;
    Subscription& operator=(Subscription&&) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription();

   private:
    friend class Context;
    std::shared_ptr<Context> ctx_;
    std::uint64_t id_ = 0;
  };
  [[nodiscard]] Subscription on_cancel(std::function<void()> callback);

  // Waits until `duration` has elapsed (true) or the context has ended
  // (false), whichever comes first. On a task (core/loop.h) the task waits
  // and its thread serves other tasks; elsewhere the calling thread blocks.
  bool sleep_for(std::chrono::nanoseconds duration);

  Context(std::shared_ptr<Context> parent, std::optional<Clock::time_point> deadline);
  ~Context();

 private:
  void cancel();
  void follow_parent();
  void unsubscribe(std::uint64_t id);

  std::shared_ptr<Context> parent_;
  std::optional<Clock::time_point> deadline_;
  std::shared_ptr<const InvocationInfo> invocation_;
  Subscription parent_subscription_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool cancelled_ = false;
  Clock::time_point cancelled_at_;
  std::uint64_t next_id_ = 1;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks_;
  // Held while callbacks run, so that unsubscribing waits for a running one.
  std::recursive_mutex run_mu_;
};

}  // namespace core
