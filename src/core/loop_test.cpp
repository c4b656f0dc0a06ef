/*
 * Exercises the loop from both sides: bodies run as tasks through spawn and the on_a_task helper,
 * and the same calls are also made directly from the test's thread, which blocks while the loop
 * thread does the I/O. Most tests count completions with atomics and release the test's thread
 * through a std::promise set by the last task to finish. The wait tests share one table,
 * wait_kinds, whose entries return true only when their wait reports that its context ended. That
 * lets cancellation, deadlines and already-ended contexts be checked against every kind of wait,
 * both on a task and off one.
 */
#include "core/loop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <set>
#include <stdexcept>
#include <thread>

namespace core::loop {
namespace {

using namespace std::chrono_literals;
using Clock = Context::Clock;
namespace net = boost::asio;

// Runs `body` on a task and waits for it from the test's thread.
template <class F>
void on_a_task(F body) {
  // The promise lives on this frame, and get_future().wait() blocks until body has returned, so
  // references that body captures stay valid for the task's whole life. An exception from body
  // ends the process, so set_value is reached only on a normal return.
  std::promise<void> done;
  spawn([&] {
    body();
    done.set_value();
  });
  done.get_future().wait();
}

// A context that the returned function cancels.
auto cancellable() { return Context::with_cancel(Context::background()); }

TEST(Loop, ThousandsOfTasksWaitAtOnceOnTheLoopThreads) {
#if defined(__SANITIZE_THREAD__)
  constexpr int kTasks = 200;  // ThreadSanitizer keeps a large state for each task
#else
  constexpr int kTasks = 5000;
#endif
  // The mutex guards threads and arrived. finished is atomic instead because it is incremented
  // after the lock has been let go.
  std::mutex mu;
  Condition all_in;
  int arrived = 0;
  std::set<std::thread::id> threads;
  std::atomic<int> finished{0};
  std::promise<void> done;
  for (int i = 0; i < kTasks; ++i) {
    spawn([&] {
      std::unique_lock lock(mu);
      threads.insert(std::this_thread::get_id());
      // The last arrival wakes the others. At that moment every earlier task is suspended in
      // Condition::wait, which works only because a wait gives the thread back to the loop.
      if (++arrived == kTasks) all_in.notify_all();
      // Every task waits here until the last one has arrived: they are all
      // under way at once.
      while (arrived < kTasks) all_in.wait(lock, Context::background());
      lock.unlock();
      // Only the task whose increment reaches kTasks sets done, so the promise is set exactly
      // once.
      if (++finished == kTasks) done.set_value();
    });
  }
  done.get_future().wait();
  EXPECT_EQ(finished.load(), kTasks);
  // The tasks may report at most two distinct thread ids, and none of them may be the test's
  // thread. spawn from a plain thread runs the body on the loop, not on the caller.
  EXPECT_LE(threads.size(), 2u);  // no thread per task
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

// Two tasks alternate through a shared turn: each appends only when turn equals its number, then
// hands over with turn = 1 - me, so 0 becomes 1 and 1 becomes 0.
TEST(Loop, TasksTakeTurnsWhileTheyWait) {
  std::mutex mu;
  Condition turn_changed;
  int turn = 0;
  std::vector<int> order;
  std::promise<void> first, second;
  auto player = [&](int me, std::promise<void>& done) {
    return [&, me] {
      for (int round = 0; round < 5; ++round) {
        std::unique_lock lock(mu);
        while (turn != me) turn_changed.wait(lock, Context::background());
        order.push_back(me);
        turn = 1 - me;
        turn_changed.notify_all();
      }
      done.set_value();
    };
  };
  // Player 1 is spawned first but must wait for turn 0. The order therefore starts with 0
  // whichever task runs first, and five rounds each give ten alternating entries.
  spawn(player(1, second));
  spawn(player(0, first));
  first.get_future().wait();
  second.get_future().wait();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 0, 1, 0, 1, 0, 1, 0, 1}));
}

TEST(Loop, AwaitGivesTheOperationsResultsOnATaskAndOnAPlainThread) {
  auto read_a_byte = [] {
    // Both sockets are made with io(), as await requires. The writer's 10 ms pause lets the read
    // become pending, with its caller suspended or blocked, before the byte arrives.
    net::local::stream_protocol::socket a(io()), b(io());
    net::local::connect_pair(a, b);
    std::thread writer([&b] {
      std::this_thread::sleep_for(10ms);
      net::write(b, net::buffer("x", 1));
    });
    char byte = 0;
    auto [ec, n] = await<boost::system::error_code, std::size_t>(
        [&](auto handler) { a.async_read_some(net::buffer(&byte, 1), std::move(handler)); });
    writer.join();
    EXPECT_FALSE(ec);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(byte, 'x');
  };
  // The same lambda runs first on a task and then on the test's thread, where await blocks until
  // the loop thread completes the read.
  on_a_task(read_a_byte);
  read_a_byte();
}

// Every kind of wait, ended by its context: each returns what says "ended".
struct WaitKind {
  const char* name;
  std::function<bool(const std::shared_ptr<Context>&)> ends_early;
};

std::vector<WaitKind> wait_kinds() {
  return {
      {"sleep_for", [](auto& ctx) { return !sleep_for(ctx, 30s); }},
      {"Context::sleep_for", [](auto& ctx) { return !ctx->sleep_for(30s); }},
      {"Condition",
       [](auto& ctx) {
         std::mutex mu;
         Condition never;
         std::unique_lock lock(mu);
         while (!ctx->done()) never.wait(lock, ctx);
         return true;
       }},
      {"wait_readable",
       [](auto& ctx) {
         int fds[2];
         // A pipe with nothing written never becomes readable, so only Ended can come back before
         // 30 s. If pipe() fails, the kind reports false and the case fails.
         if (pipe(fds) != 0) return false;
         auto ready = wait_readable(fds[0], ctx, std::chrono::steady_clock::now() + 30s);
         close(fds[0]);
         close(fds[1]);
         return ready == Ready::Ended;
       }},
      {"await with CancelOnEnd",
       [](auto& ctx) {
         net::local::stream_protocol::socket a(io()), b(io());
         net::local::connect_pair(a, b);
         char byte;
         // When ctx ends, the guard cancels the pending read, which completes with
         // operation_aborted. fired() confirms that the guard caused it.
         CancelOnEnd guard(ctx, [&a] { a.cancel(); });
         auto [ec, n] = await<boost::system::error_code, std::size_t>(
             [&](auto handler) { a.async_read_some(net::buffer(&byte, 1), std::move(handler)); });
         return ec == net::error::operation_aborted && guard.fired();
       }},
  };
}

// Each kind runs four times: ended by cancel or by deadline, on a task or on the test's thread.
// Both ways end the context about 30 ms in, and the 10 s bound sits far below the waits' 30 s.
TEST(Loop, CancellationAndTheDeadlineEndEveryKindOfWaitAtOnce) {
  for (const auto& kind : wait_kinds()) {
    for (bool by_deadline : {false, true}) {
      for (bool task : {true, false}) {
        SCOPED_TRACE(std::string(kind.name) + (by_deadline ? ", deadline" : ", cancel") +
                     (task ? ", task" : ", thread"));
        auto [cancelled, cancel] = cancellable();
        // In the deadline case the cancellable context is never cancelled and is not the one
        // waited on, so only the deadline can end the wait.
        auto ctx = by_deadline ? Context::with_deadline(Context::background(), Clock::now() + 30ms)
                               : cancelled;
        std::thread canceller;
        if (!by_deadline) {
          canceller = std::thread([cancel = cancel] {
            std::this_thread::sleep_for(30ms);
            cancel();
          });
        }
        auto start = std::chrono::steady_clock::now();
        bool ended = false;
        if (task) {
          on_a_task([&] { ended = kind.ends_early(ctx); });
        } else {
          ended = kind.ends_early(ctx);
        }
        // Joined before the checks, so the canceller thread does not outlive this iteration.
        if (canceller.joinable()) canceller.join();
        EXPECT_TRUE(ended);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
      }
    }
  }
}

TEST(Loop, WaitsOnAContextThatHasEndedReturnAtOnce) {
  auto [ctx, cancel] = cancellable();
  // The context ends before any wait starts, and every kind must still report that it ended.
  cancel();
  for (const auto& kind : wait_kinds()) {
    SCOPED_TRACE(kind.name);
    bool ended = false;
    on_a_task([&] { ended = kind.ends_early(ctx); });
    EXPECT_TRUE(ended);
  }
}

TEST(Loop, SleepingTasksLeaveTheirThreadToOthers) {
  // Far more sleepers than loop threads: the canceller runs only if sleeping
  // tasks do not hold their threads.
  auto [ctx, cancel] = cancellable();
  std::atomic<int> woken{0};
  std::promise<void> done;
  constexpr int kSleepers = 16;
  for (int i = 0; i < kSleepers; ++i) {
    // Each sleeper asks for 60 s, so only the cancel below can end it, and every sleep_for must
    // return false.
    spawn([&, ctx = ctx] {
      EXPECT_FALSE(ctx->sleep_for(60s));
      if (++woken == kSleepers) done.set_value();
    });
  }
  // The canceller is itself a task, sleeping on a context that never ends. It gets to run only
  // because the sleepers have suspended.
  spawn([cancel = cancel] {
    EXPECT_TRUE(Context::background()->sleep_for(20ms));
    cancel();
  });
  done.get_future().wait();
}

TEST(Loop, SleepRunsItsWholeDurationWhenTheContextLasts) {
  // A deadline an hour away does not shorten a 20 ms sleep: sleep_for returns true and the full
  // duration passes.
  auto ctx = Context::with_deadline(Context::background(), Clock::now() + 1h);
  on_a_task([&] {
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(sleep_for(ctx, 20ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
  });
}

TEST(Loop, WaitReadableSeesDataAndTimesOutAndLeavesTheDescriptorOpen) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  auto soon = [] { return std::chrono::steady_clock::now() + 20ms; };
  auto ctx = Context::background();
  // The pipe is still empty, so both the task and the test's thread time out after 20 ms.
  on_a_task([&] { EXPECT_EQ(wait_readable(fds[0], ctx, soon()), Ready::TimedOut); });
  EXPECT_EQ(wait_readable(fds[0], ctx, soon()), Ready::TimedOut);
  // The written byte is not consumed by the waits, so both following waits see it as readable.
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  on_a_task([&] { EXPECT_EQ(wait_readable(fds[0], ctx, soon() + 10s), Ready::Readable); });
  EXPECT_EQ(wait_readable(fds[0], ctx, soon() + 10s), Ready::Readable);
  char byte;
  EXPECT_EQ(read(fds[0], &byte, 1), 1);
  close(fds[1]);  // a closed peer counts as readable
  // wait_readable releases the descriptor rather than closing it, so the test closes both ends
  // itself.
  EXPECT_EQ(wait_readable(fds[0], ctx, soon() + 10s), Ready::Readable);
  close(fds[0]);
}

TEST(Loop, ExceptionsAreThrownAndCaughtInsideTasksAcrossWaits) {
  // Several tasks hold a caught exception across a wait at once; each finds
  // its own again, whichever thread it resumes on.
  constexpr int kTasks = 20;
  std::atomic<int> right{0};
  std::promise<void> done;
  std::atomic<int> finished{0};
  for (int i = 0; i < kTasks; ++i) {
    spawn([&, i] {
      try {
        try {
          throw std::runtime_error(std::to_string(i));
        } catch (const std::runtime_error&) {
          // i % 5 gives sleeps of 0 to 4 ms, so tasks resume out of their start order while each
          // holds its caught exception.
          Context::background()->sleep_for(std::chrono::milliseconds(i % 5));
          EXPECT_TRUE(std::current_exception());
          // The rethrow must find this task's own exception: the outer handler checks its message
          // against i.
          throw;
        }
      } catch (const std::runtime_error& e) {
        if (e.what() == std::to_string(i)) ++right;
      }
      // No exception may still be in flight after both handlers, even though this task suspended
      // inside a catch.
      EXPECT_EQ(std::uncaught_exceptions(), 0);
      if (++finished == kTasks) done.set_value();
    });
  }
  done.get_future().wait();
  EXPECT_EQ(right.load(), kTasks);
}

TEST(Loop, AnExceptionThatEscapesATaskEndsTheProcess) {
  // The threadsafe style runs the death test in a freshly executed copy of the binary, because the
  // loop thread already exists.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        spawn([] { throw std::runtime_error("escaped"); });
        std::this_thread::sleep_for(10s);
      },
      "escaped");
}

TEST(Loop, ConditionWakesTaskAndThreadWaitersAlike) {
  std::mutex mu;
  Condition ready_changed;
  bool ready = false;
  std::atomic<int> woken{0};
  std::promise<void> task_done;
  spawn([&] {
    std::unique_lock lock(mu);
    while (!ready) ready_changed.wait(lock, Context::background());
    ++woken;
    task_done.set_value();
  });
  std::thread waiter([&] {
    std::unique_lock lock(mu);
    while (!ready) ready_changed.wait(lock, Context::background());
    ++woken;
  });
  // The pause lets both waiters reach Condition::wait before ready is set. A waiter that comes
  // later sees ready and never waits, so both orders pass.
  std::this_thread::sleep_for(20ms);
  {
    std::lock_guard lock(mu);
    ready = true;
  }
  ready_changed.notify_all();
  task_done.get_future().wait();
  waiter.join();
  EXPECT_EQ(woken.load(), 2);
}

TEST(Loop, ConcurrentNotifiesLoseNoWakeUp) {
  // Rounds of a hand-off between a waiter and a notifier that does not hold
  // the mutex when it notifies: a lost wake-up would leave a round hanging.
  constexpr int kRounds = 2000;
  for (bool waiter_on_task : {true, false}) {
    std::mutex mu;
    Condition changed;
    int posted = 0, taken = 0;
    auto waiter = [&] {
      for (int i = 0; i < kRounds; ++i) {
        std::unique_lock lock(mu);
        while (posted == taken) changed.wait(lock, Context::background());
        ++taken;
        lock.unlock();
        // The notify comes after unlocking, so the notifier's wait on taken is woken by a notify
        // made without the mutex.
        changed.notify_all();
      }
    };
    std::promise<void> waited;
    std::thread thread_waiter;
    if (waiter_on_task) {
      spawn([&] {
        waiter();
        waited.set_value();
      });
    } else {
      thread_waiter = std::thread([&] {
        waiter();
        waited.set_value();
      });
    }
    // The notifier is always a task, while the waiter is a task in one pass and a plain thread in
    // the other, covering both kinds of resume.
    on_a_task([&] {
      for (int i = 0; i < kRounds; ++i) {
        {
          std::lock_guard lock(mu);
          ++posted;
        }
        changed.notify_all();
        std::unique_lock lock(mu);
        while (taken < posted) changed.wait(lock, Context::background());
      }
    });
    waited.get_future().wait();
    if (thread_waiter.joinable()) thread_waiter.join();
    EXPECT_EQ(taken, kRounds);
  }
}

TEST(Loop, CancelOnEndRunsItsActionOnceAndNotAfterItIsDestroyed) {
  {
    auto [ctx, cancel] = cancellable();
    std::atomic<int> runs{0};
    {
      CancelOnEnd guard(ctx, [&] { ++runs; });
      EXPECT_FALSE(guard.fired());
    }
    // The guard was destroyed before this cancel, so its action must not run. The 20 ms sleep
    // gives a stray run time to show.
    cancel();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(runs.load(), 0);
  }
  {
    auto [ctx, cancel] = cancellable();
    std::atomic<int> runs{0};
    std::atomic<bool> ran_on_a_loop_thread{false};
    const auto me = std::this_thread::get_id();
    CancelOnEnd guard(ctx, [&] {
      ++runs;
      ran_on_a_loop_thread = std::this_thread::get_id() != me;
    });
    cancel();
    // A second cancel still runs the action once: fire() acts only while the guard is Armed.
    cancel();
    while (!guard.fired()) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(runs.load(), 1);
    // The action is posted to the guard's strand, so it runs on the loop thread, not on the thread
    // that cancelled.
    EXPECT_TRUE(ran_on_a_loop_thread);
  }
}

TEST(Loop, ConcurrentCancelOnEndDestructionWaitsForARunningAction) {
  for (int round = 0; round < 20; ++round) {
    auto ctx = Context::with_deadline(Context::background(), Clock::now() + 2ms);
    std::atomic<bool> finished{false};
    {
      CancelOnEnd guard(ctx, [&] {
        std::this_thread::sleep_for(5ms);
        finished = true;
      });
      // Delays of round * 200 µs, from 0 to 3.8 ms, straddle the 2 ms deadline, so destruction
      // lands before, during or after the 5 ms action. A round whose guard has not fired is
      // skipped. One that has fired must find finished true, because the destructor waits out a
      // running action.
      std::this_thread::sleep_for(std::chrono::microseconds(round * 200));
      if (!guard.fired()) continue;
    }
    EXPECT_TRUE(finished) << "round " << round;
  }
}

TEST(Loop, TaskSlotsBelongToTheirTasks) {
  constexpr int kTasks = 50;
  std::atomic<int> right{0}, finished{0};
  std::promise<void> done;
  for (int i = 0; i < kTasks; ++i) {
    spawn([&, i] {
      // Each task's slot starts null, although other tasks have already set theirs.
      EXPECT_EQ(task_slot(), nullptr);
      int mine = i;
      task_slot() = &mine;
      // The slot must survive a 0 to 2 ms sleep while other tasks write theirs. It is cleared
      // before the task ends because mine lives on this task's stack.
      Context::background()->sleep_for(std::chrono::milliseconds(i % 3));
      if (task_slot() == &mine) ++right;
      task_slot() = nullptr;
      if (++finished == kTasks) done.set_value();
    });
  }
  done.get_future().wait();
  EXPECT_EQ(right.load(), kTasks);
  // The test's thread is not on a task.
  EXPECT_FALSE(on_task());
}

TEST(Loop, TasksSpawnTasks) {
  std::promise<void> done;
  spawn([&] {
    EXPECT_TRUE(on_task());
    // A task may spawn another task; the inner task releases the test's thread.
    spawn([&] { done.set_value(); });
  });
  done.get_future().wait();
}

TEST(Loop, ATaskSpawnedFromAHandlerRunsUntilItFirstWaits) {
  std::promise<std::vector<int>> steps;
  net::post(io(), [&] {
    // seen is shared so it outlives the handler, which returns while the task sleeps.
    auto seen = std::make_shared<std::vector<int>>();
    spawn([&, seen] {
      seen->push_back(1);
      Context::background()->sleep_for(1ms);
      seen->push_back(3);
      steps.set_value(*seen);
    });
    // spawn from a handler runs the body until its first wait before returning, so 1 precedes 2,
    // and 3 follows the sleep.
    seen->push_back(2);
  });
  EXPECT_EQ(steps.get_future().get(), (std::vector<int>{1, 2, 3}));
}

}  // namespace
}  // namespace core::loop
