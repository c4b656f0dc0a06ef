/*
 * Tests contexts through their public calls: deadline inheritance, the two err() texts,
 * cancellation reaching descendants but not siblings or the root, a dropped subscription,
 * sleep_for ending early, and concurrent cancel against subscribe. These tests run off any task,
 * so sleep_for blocks the test thread.
 */
#include "core/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace core {
namespace {

using namespace std::chrono_literals;
using Clock = Context::Clock;

TEST(Context, ChildKeepsTheEarlierDeadline) {
  auto soon = Clock::now() + 1h;
  auto parent = Context::with_deadline(Context::background(), soon);
  // soon + 1h is clipped to the parent's soon, while soon - 1min is earlier and kept.
  EXPECT_EQ(Context::with_deadline(parent, soon + 1h)->deadline(), soon);
  EXPECT_EQ(Context::with_deadline(parent, soon - 1min)->deadline(), soon - 1min);
  EXPECT_EQ(Context::with_cancel(parent).first->deadline(), soon);
  EXPECT_FALSE(Context::background()->deadline());
}

TEST(Context, EndsAtItsDeadlineWithTheDeadlineText) {
  // The deadline has already passed when the context is made.
  auto ctx = Context::with_deadline(Context::background(), Clock::now() - 1ms);
  EXPECT_TRUE(ctx->done());
  EXPECT_EQ(ctx->err(), "context deadline exceeded");
  auto live = Context::with_deadline(Context::background(), Clock::now() + 1h);
  EXPECT_FALSE(live->done());
  EXPECT_EQ(live->err(), "");
}

TEST(Context, CancellingEndsTheContextAndItsChildrenOnly) {
  auto [parent, cancel] = Context::with_cancel(Context::background());
  auto [child, cancel_child] = Context::with_cancel(parent);
  auto grandchild = Context::with_deadline(child, Clock::now() + 1h);
  auto [sibling, cancel_sibling] = Context::with_cancel(Context::background());
  int called = 0;
  auto sub = grandchild->on_cancel([&] { ++called; });
  cancel();
  // The second call finds cancelled_ set and returns, so `called` stays 1.
  cancel();  // once is enough
  EXPECT_TRUE(child->done());
  EXPECT_TRUE(grandchild->done());
  EXPECT_EQ(grandchild->err(), "context canceled");
  EXPECT_EQ(called, 1);
  EXPECT_FALSE(sibling->done());
  EXPECT_FALSE(Context::background()->done());
  // A callback registered after the end runs at once.
  auto late = grandchild->on_cancel([&] { ++called; });
  EXPECT_EQ(called, 2);
}

TEST(Context, DroppedSubscriptionIsNotCalled) {
  auto [ctx, cancel] = Context::with_cancel(Context::background());
  bool called = false;
  {
    // The subscription dies at the closing brace, removing the callback before cancel().
    auto sub = ctx->on_cancel([&] { called = true; });
  }
  cancel();
  EXPECT_FALSE(called);
}

TEST(Context, SleepEndsEarlyOnCancelAndAtTheDeadline) {
  auto [ctx, cancel] = Context::with_cancel(Context::background());
  EXPECT_TRUE(ctx->sleep_for(1ms));
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  auto start = Clock::now();
  // The canceller ends this wait after about 20ms; the 10s bound leaves slack for a slow machine.
  EXPECT_FALSE(ctx->sleep_for(30s));
  EXPECT_LT(Clock::now() - start, 10s);
  canceller.join();

  auto short_lived = Context::with_deadline(Context::background(), Clock::now() + 20ms);
  EXPECT_FALSE(short_lived->sleep_for(30s));
}

TEST(Context, ConcurrentCancelAndSubscribeRunEachCallbackOnce) {
  for (int round = 0; round < 50; ++round) {
    // The parent's cancel races the children's creation. A child made after it is cancelled at
    // once in follow_parent, and the later cancel_child() does nothing more. Either way each of
    // the 8 callbacks runs exactly once.
    auto [parent, cancel] = Context::with_cancel(Context::background());
    std::atomic<int> calls{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, parent = parent] {
        auto [child, cancel_child] = Context::with_cancel(parent);
        auto sub = child->on_cancel([&] { ++calls; });
        child->sleep_for(1ms);
        cancel_child();
      });
    }
    cancel();
    for (auto& t : threads) t.join();
    EXPECT_EQ(calls.load(), 8);
    EXPECT_TRUE(parent->done());
  }
}

}  // namespace
}  // namespace core
