// The process's one event loop, and the tasks that run on it.
//
// Every socket and timer of the process waits on this one loop (Boost.Asio's
// io_context), driven by one loop thread. Work that has to wait (an
// invocation, an HTTP exchange) runs as a task: a function with a stack of its
// own that gives the thread back to the loop whenever it waits, so that
// thousands of tasks can be under way on the one thread, holding no descriptor
// beyond their own sockets. Code that is not on a task (a test's thread,
// start-up) may call the same functions: a wait there blocks the calling
// thread while the loop thread does the I/O.
//
// A task must not hold a std::mutex across a wait, and it must not block its
// thread for long (a blocking system call, a wait on a std::condition_variable):
// use the waits below, which let the other tasks run. The loop thread's
// thread_local variables are shared by every task; code on a task reaches
// state of its own through task_slot().
//
// A wait on the loop thread outside any task (in a completion handler) would
// stop the loop; it ends the process instead.
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>

#include "core/context.h"

namespace core::loop {

// The loop. Its thread is started at the first call; it runs for the life of
// the process. There is one loop thread, so that a task always resumes on the
// thread it left (thread_local variables stay the task's thread's own).
boost::asio::io_context& io();

// Leaves the process to the loop: the calling thread waits for ever while the
// loop thread serves. The thread that serves invocations calls this once it
// has set up its listener.
[[noreturn]] void run();

// Starts `body` as a task of its own, at once, concurrently with every other
// task. An exception that escapes `body` ends the process (std::terminate).
// Safe to call from any thread; called on the loop thread outside a task (in
// a handler), it runs `body` before it returns, until `body` first waits, so
// the caller must hold no lock that `body` takes. Throws std::bad_alloc when
// no stack can be had; a task that has ended leaves its stack to the next one.
void spawn(std::function<void()> body);

// True when the caller runs on a task.
bool on_task();

// A pointer of the caller's own that follows it across threads: each task has
// one (null when the task starts), and each thread off a task has one. For
// state that belongs to the running code rather than to a thread, such as what
// a throw records for a fault's stack trace.
void*& task_slot();

namespace detail {

// Suspends the calling task and then runs `start` on the loop thread; the task
// resumes once `resume()` (given to `start`) has been called and `start` has
// returned. Off a task, runs `start` on the loop thread and blocks the calling
// thread until then. `resume` may be called from any thread, exactly once.
//
// Each waiter (a task, or a thread off a task) has a strand of the loop:
// `start` and the actions of the waiter's CancelOnEnd guards never run at the
// same time as each other, nor (on a task) as the task itself.
void suspend(const std::function<void(std::function<void()> resume)>& start);

}  // namespace detail

// Waits for one asynchronous operation of the loop: `initiate(handler)` starts
// it (for example `socket.async_read_some(buffer, handler)`) and the operation
// calls `handler(results...)` once, on the loop thread. Gives back the results.
// The operation's objects must belong to the loop (be made with io()).
//
//   auto [ec, n] = core::loop::await<boost::system::error_code, std::size_t>(
//       [&](auto handler) { socket.async_read_some(buffer, std::move(handler)); });
template <class... Results, class Initiate>
std::tuple<Results...> await(Initiate&& initiate) {
  std::optional<std::tuple<Results...>> results;
  detail::suspend([&](std::function<void()> resume) {
    initiate([&results, resume = std::move(resume)](Results... r) mutable {
      results.emplace(std::move(r)...);
      resume();
    });
  });
  return std::move(*results);
}

// Runs `cancel` on the loop thread when `ctx` ends (cancelled, or its deadline
// passes), unless this guard has been destroyed first. After the destructor
// returns, `cancel` neither runs nor is running. For ending a wait of the loop
// (closing a socket, cancelling a timer) when the caller's context ends.
// `cancel` runs in the strand of the waiter that made the guard: never at the
// same time as that task's own code, nor as a `start` of its waits.
class CancelOnEnd {
 public:
  CancelOnEnd(const std::shared_ptr<Context>& ctx, std::function<void()> cancel);
  ~CancelOnEnd();
  CancelOnEnd(const CancelOnEnd&) = delete;
  CancelOnEnd& operator=(const CancelOnEnd&) = delete;

  // True once `cancel` has run (or has begun to run).
  bool fired() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Waits for `duration` to pass. False when `ctx` ended first (then at once,
// whenever it ends), true otherwise.
bool sleep_for(const std::shared_ptr<Context>& ctx, std::chrono::nanoseconds duration);

// Waits until `fd` can be read (or has failed or been closed by its peer), `ctx`
// ends, or `until` passes.
enum class Ready { Readable, Ended, TimedOut };
Ready wait_readable(int fd, const std::shared_ptr<Context>& ctx,
                    std::chrono::steady_clock::time_point until);

// A condition variable for tasks and threads alike.
class Condition {
 public:
  Condition();
  ~Condition();
  Condition(const Condition&) = delete;
  Condition& operator=(const Condition&) = delete;

  // Lets go of `lock`, waits until notify_all() is called or `ctx` ends, and
  // takes `lock` again. May wake without cause: callers test their condition
  // in a loop, and ctx->done() for the end of their context.
  void wait(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Context>& ctx);

  // Wakes every waiter. Call with or without the waiters' mutex held.
  void notify_all();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace core::loop
