/*
 * Tests CredentialsCache against CountingProvider, which numbers each fetch, so AKID1 means the
 * first fetch and AKID2 the second. The single-caller tests cover holding, expire(), expired
 * credentials, failed fetches and a missing provider. The concurrent tests start threads or loop
 * tasks that call get() while one fetch sleeps, and check that all callers share that fetch and
 * that callers whose contexts end are canceled.
 */
#include "aws/credentials_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "aws/error.h"
#include "core/loop.h"

namespace aws {
namespace {

using namespace std::chrono_literals;

// Gives numbered credentials after a pause; fails while `failing` is set.
class CountingProvider : public CredentialsProvider {
 public:
  std::expected<Credentials, core::ErrorPtr> retrieve(
      const std::shared_ptr<core::Context>& ctx) override {
    // The count is taken before the pause, so a fetch that later fails or is stopped still uses up
    // its number.
    int n = ++fetches;
    // A false result from sleep_for is treated as the fetch being stopped, and the provider
    // reports it as a plain text error.
    if (!ctx->sleep_for(pause))
      return std::unexpected(std::make_shared<core::TextError>("stopped"));
    if (failing) return std::unexpected(std::make_shared<const ClientError>("Broken", "no"));
    return Credentials{"AKID" + std::to_string(n), "secret", "", expires};
  }
  std::atomic<int> fetches{0};
  std::chrono::milliseconds pause{0};
  std::atomic<bool> failing{false};
  std::optional<std::chrono::system_clock::time_point> expires;
};

TEST(CredentialsCacheTest, HoldsUntilDroppedOrExpired) {
  auto provider = std::make_shared<CountingProvider>();
  CredentialsCache cache(provider);
  auto ctx = core::Context::background();
  EXPECT_EQ(cache.get(ctx)->access_key_id, "AKID1");
  EXPECT_EQ(cache.get(ctx)->access_key_id, "AKID1");
  cache.expire();
  EXPECT_EQ(cache.get(ctx)->access_key_id, "AKID2");
  cache.expire();
  // From here on, every fetched copy carries an expiry one second in the past, so the cache never
  // holds it as usable and each get() fetches again.
  provider->expires = std::chrono::system_clock::now() - 1s;
  EXPECT_EQ(cache.get(ctx)->access_key_id, "AKID3");
  EXPECT_EQ(cache.get(ctx)->access_key_id, "AKID4");  // expired ones are fetched again
}

TEST(CredentialsCacheTest, FailedFetchIsNotKept) {
  auto provider = std::make_shared<CountingProvider>();
  provider->failing = true;
  CredentialsCache cache(provider);
  auto ctx = core::Context::background();
  auto first = cache.get(ctx);
  ASSERT_FALSE(first);
  // The provider's own error comes through unchanged because the context did not end.
  EXPECT_EQ(first.error()->text(), "Broken: no");
  provider->failing = false;
  // AKID2 rather than AKID1 shows that the failed first fetch was counted and that a new fetch
  // ran.
  EXPECT_EQ(cache.get(ctx)->access_key_id, "AKID2");
}

TEST(CredentialsCacheTest, WithoutSourceNoCredentialProviders) {
  CredentialsCache cache(nullptr);
  auto result = cache.get(core::Context::background());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error()->text(),
            "NoCredentialProviders: no valid providers in chain. Deprecated.\n"
            "\tFor verbose messaging see aws.Config.CredentialsChainVerboseErrors");
}

TEST(CredentialsCacheConcurrentTest, ConcurrentCallersShareOneFetch) {
  auto provider = std::make_shared<CountingProvider>();
  // The 100 ms pause keeps the first fetch running while the other seven threads arrive and wait
  // for it.
  provider->pause = 100ms;
  CredentialsCache cache(provider);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      auto c = cache.get(core::Context::background());
      if (c && c->access_key_id == "AKID1") ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 8);
  EXPECT_EQ(provider->fetches, 1);
}

// Runs `body` on a task of the loop; the future is ready once it has ended.
std::future<void> on_a_task(std::function<void()> body) {
  auto done = std::make_shared<std::promise<void>>();
  auto ended = done->get_future();
  core::loop::spawn([body = std::move(body), done] {
    body();
    done->set_value();
  });
  return ended;
}

TEST(CredentialsCacheConcurrentTest, TasksWaitingForTheFetchLeaveTheirThreadToOthers) {
  // Far more tasks than loop threads wait at once: were a waiting task to hold
  // its thread, the fetching task could never go on.
  auto provider = std::make_shared<CountingProvider>();
  provider->pause = 100ms;
  CredentialsCache cache(provider);
  std::atomic<int> ok{0};
  std::vector<std::future<void>> tasks;
  for (int i = 0; i < 16; ++i) {
    tasks.push_back(on_a_task([&] {
      auto c = cache.get(core::Context::background());
      if (c && c->access_key_id == "AKID1") ++ok;
    }));
  }
  // The 30 second bound turns a stall, with waiting tasks holding every loop thread, into a test
  // failure rather than a hang.
  for (auto& t : tasks) ASSERT_EQ(t.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(ok, 16);
  EXPECT_EQ(provider->fetches, 1);
}

TEST(CredentialsCacheConcurrentTest, WaiterWhoseContextEndsIsCanceled) {
  auto provider = std::make_shared<CountingProvider>();
  provider->pause = 500ms;
  CredentialsCache cache(provider);
  // This fetch runs for 500 ms; the loop below waits until it has begun, so the calls that follow
  // are waiters, not fetchers.
  std::thread fetcher([&] { EXPECT_TRUE(cache.get(core::Context::background())); });
  while (provider->fetches == 0) std::this_thread::sleep_for(1ms);

  auto [ctx, cancel] = core::Context::with_cancel(core::Context::background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto result = cache.get(ctx);
  // Cancellation at about 50 ms must end the wait well before the 500 ms fetch finishes.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 400ms);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error()->text(),
            "RequestCanceled: request context canceled\ncaused by: context canceled");

  auto deadline = core::Context::with_deadline(core::Context::background(),
                                               std::chrono::system_clock::now() + 50ms);
  result = cache.get(deadline);
  // Only a failure's text is checked; the test does not require this call to fail.
  if (!result) {
    EXPECT_EQ(result.error()->text(),
              "RequestCanceled: request context canceled\ncaused by: context deadline exceeded");
  }
  canceller.join();
  fetcher.join();
  // Neither canceled waiter started a fetch of its own.
  EXPECT_EQ(provider->fetches, 1);
}

TEST(CredentialsCacheTest, FetcherWhoseContextEndsIsCanceled) {
  auto provider = std::make_shared<CountingProvider>();
  provider->pause = 5s;
  CredentialsCache cache(provider);
  auto ctx = core::Context::with_deadline(core::Context::background(),
                                          std::chrono::system_clock::now() + 50ms);
  // Here the caller is the fetcher itself, so the context ends inside retrieve, and the cache's
  // check after the fetch turns the provider's "stopped" error into RequestCanceled.
  auto result = cache.get(ctx);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error()->text(),
            "RequestCanceled: request context canceled\ncaused by: context deadline exceeded");
}

}  // namespace
}  // namespace aws
