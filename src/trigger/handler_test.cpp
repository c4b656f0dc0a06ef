#include "trigger/handler.h"

#include <gtest/gtest.h>

#include <cctype>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string_view>
#include <thread>

#include "aws/standin_testing.h"
#include "json/reader.h"
#include "json/writer.h"
#include "lambda/function_info.h"
#include "log/log_testing.h"
#include "trigger/init.h"

namespace {

using logger::testing::has_header;
using logger::testing::lines_of;

using namespace std::chrono_literals;

// handler is expected to send this state machine ARN, which SetUp puts in the environment.
constexpr const char* kArn = "arn:aws:states:us-east-1:123456789012:stateMachine:resize";

// A one-record notification that sample_event() parses; each test writes it back with json::write
// instead of comparing against this text.
constexpr const char* kEvent = R"({"Records":[{"eventVersion":"2.1","eventSource":"aws:s3",
  "awsRegion":"us-east-1","eventTime":"2021-03-03T09:05:07.123Z","eventName":"ObjectCreated:Put",
  "userIdentity":{"principalId":"AWS:X"},"requestParameters":{"sourceIPAddress":"10.0.0.1"},
  "responseElements":{"x-amz-request-id":"R","x-amz-id-2":"I"},
  "s3":{"s3SchemaVersion":"1.0","configurationId":"c","bucket":{"name":"b",
  "ownerIdentity":{"principalId":"O"},"arn":"arn:aws:s3:::b"},
  "object":{"key":"a%20<b>&\"c\".jpg","size":1024,"eTag":"e","sequencer":"s"}}}]})";

// Records the context of each credential fetch, so that tests can see what
// became of the context the call ran in.
class RecordingKeys : public aws::CredentialsProvider {
 public:
  // Called once for each signed request, with the context that request runs in.
  std::expected<aws::Credentials, core::ErrorPtr> retrieve(
      const std::shared_ptr<core::Context>& ctx) override {
    std::lock_guard lock(mu);
    seen.push_back(ctx);
    return aws::Credentials{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "",
                            std::chrono::system_clock::now()};  // already expired: fetch each call
  }
  // Guards seen, since concurrent invocations may fetch credentials at the same time.
  std::mutex mu;
  std::vector<std::shared_ptr<core::Context>> seen;
};

// The message of a log line, after its "YYYY/MM/DD hh:mm:ss " header.
std::string message(const std::string& line) {
  // The header is 10 date characters, a space, 8 time characters and a space, so 20 characters are
  // cut.
  EXPECT_TRUE(has_header(line)) << line;
  return line.substr(20);
}

class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    aws::Settings s;
    s.region = region;
    s.credentials = keys;
    s.endpoint_url_sfn = standin.url();
    awsSession = std::make_shared<aws::Session>(std::move(s));
    stepFunctionsClient = std::make_shared<aws::StepFunctionsClient>(awsSession);
    setenv("STATE_MACHINE_ARN", kArn, 1);
  }
  // Clears the globals and the ARN so that nothing carries over into the next test.
  void TearDown() override {
    stepFunctionsClient.reset();
    awsSession.reset();
    unsetenv("STATE_MACHINE_ARN");
  }

  // Runs handler, capturing the log; gives the result and the log's lines.
  std::pair<std::pair<ProxyResponse, core::ErrorPtr>, std::vector<std::string>> run(
      const std::optional<BucketEvent>& event,
      std::shared_ptr<core::Context> ctx = core::Context::background()) {
    // The sink is still alive when its output is read, so the log covers exactly this one call.
    logger::testing::LogSink sink;
    auto result = handler(ctx, event);
    return {std::move(result), lines_of(sink.standard_error())};
  }

  nlohmann::json executions() { return nlohmann::json::parse(standin.executions()); }

  std::optional<std::string> region = "us-east-1";
  aws::testing::SfnStandin standin;
  std::shared_ptr<RecordingKeys> keys = std::make_shared<RecordingKeys>();
};

BucketEvent sample_event() { return **json::read<BucketEvent>(kEvent); }

TEST_F(HandlerTest, StartsOneExecutionWithTheEventJson) {
  const BucketEvent event = sample_event();
  const std::string text = *json::write(event);
  auto [result, lines] = run(event);
  auto& [response, error] = result;
  // The message after << is only evaluated when the assertion fails, which is when error is
  // non-null.
  ASSERT_EQ(error, nullptr) << error->text();
  EXPECT_EQ(response.statusCode, 200);
  EXPECT_FALSE(response.headers.has_value());
  EXPECT_EQ(response.body, text);
  EXPECT_FALSE(response.isBase64Encoded);

  auto started = executions();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["input"].get<std::string>(), text);
  EXPECT_EQ(started[0]["stateMachineArn"].get<std::string>(), kArn);
  // Zero failures shows the request was signed with the keys from RecordingKeys.
  EXPECT_EQ(standin.stat("signature_failures"), 0);

  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(message(lines[0]), "Processing " + lambda::function_name());
  EXPECT_EQ(message(lines[1]), "Started State Machine execution | ARN: " +
                                   started[0]["executionArn"].get<std::string>());
  // headers is written as null while a false isBase64Encoded is left out, giving
  // {"statusCode":200,"headers":null,"body":"…"}.
  EXPECT_EQ(
      *json::write(response), "{\"statusCode\":200,\"headers\":null,\"body\":" + [&] {
        std::string quoted;
        json::append_string(quoted, text);
        return quoted;
      }() + "}");
}

// A missing event is written as null and an empty record list as {"Records":[]}, yet each still
// starts an execution and logs both lines.
TEST_F(HandlerTest, AbsentAndEmptyEvents) {
  auto [absent, absent_lines] = run(std::nullopt);
  ASSERT_EQ(absent.second, nullptr);
  EXPECT_EQ(absent.first.body, "null");
  EXPECT_EQ(absent_lines.size(), 2u);

  auto [empty, empty_lines] = run(BucketEvent{std::vector<BucketEventRecord>{}});
  ASSERT_EQ(empty.second, nullptr);
  EXPECT_EQ(empty.first.body, "{\"Records\":[]}");
  EXPECT_EQ(empty_lines.size(), 2u);

  auto started = executions();
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[0]["input"], "null");
  EXPECT_EQ(started[1]["input"], "{\"Records\":[]}");
}

// Both cases send an empty ARN, which the client's validation rejects, so only the "Processing"
// line is logged.
TEST_F(HandlerTest, UnsetOrEmptyArnIsRejectedBeforeSending) {
  for (bool unset : {true, false}) {
    if (unset) {
      unsetenv("STATE_MACHINE_ARN");
    } else {
      setenv("STATE_MACHINE_ARN", "", 1);
    }
    auto [result, lines] = run(sample_event());
    ASSERT_NE(result.second, nullptr);
    EXPECT_EQ(result.second->text(),
              "InvalidParameter: 1 validation error(s) found.\n"
              "- minimum field size of 1, StartExecutionInput.StateMachineArn.\n");
    EXPECT_EQ(result.first, ProxyResponse{});
    EXPECT_EQ(lines.size(), 1u);
  }
  // Zero requests across both passes shows the rejection happens before anything is sent.
  EXPECT_EQ(standin.stat("requests"), 0);
}

// handler calls getenv on each invocation, so changing the variable between runs changes which
// machine is targeted.
TEST_F(HandlerTest, ArnIsReadOnEachInvocation) {
  ASSERT_EQ(run(std::nullopt).first.second, nullptr);
  const std::string other = "arn:aws:states:us-east-1:123456789012:stateMachine:other";
  setenv("STATE_MACHINE_ARN", other.c_str(), 1);
  ASSERT_EQ(run(std::nullopt).first.second, nullptr);
  auto started = executions();
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[0]["stateMachineArn"], kArn);
  EXPECT_EQ(started[1]["stateMachineArn"], other);
}

TEST_F(HandlerTest, FailedCallGivesTheClientsErrorAndOneLine) {
  standin.fail(
      R"({"mode":"error","status":400,"type":"ExecutionLimitExceeded","message":"Too many executions"})");
  auto [result, lines] = run(sample_event());
  ASSERT_NE(result.second, nullptr);
  EXPECT_EQ(result.second->text(), "ExecutionLimitExceeded: Too many executions");
  EXPECT_EQ(result.first, ProxyResponse{});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(message(lines[0]), "Processing " + lambda::function_name());
}

TEST_F(HandlerTest, PassedDeadlineGivesRequestCanceled) {
  auto ctx = core::Context::with_deadline(core::Context::background(),
                                          std::chrono::system_clock::now() - 1s);
  auto [result, lines] = run(sample_event(), ctx);
  ASSERT_NE(result.second, nullptr);
  EXPECT_EQ(result.second->text(),
            "RequestCanceled: request context canceled\ncaused by: context deadline exceeded");
  EXPECT_EQ(lines.size(), 1u);
  EXPECT_EQ(standin.stat("requests"), 0);
}

// Credentials expire at once, so each call adds one context to seen, a success here and a failure
// here, giving two.
TEST_F(HandlerTest, TheCallsContextIsCancelledOnReturn) {
  auto parent = core::Context::background();
  ASSERT_EQ(run(std::nullopt, parent).first.second, nullptr);
  standin.fail(R"({"mode":"error","status":400,"type":"InvalidArn","message":"x"})");
  ASSERT_NE(run(std::nullopt, parent).first.second, nullptr);
  std::lock_guard lock(keys->mu);
  ASSERT_EQ(keys->seen.size(), 2u);
  for (const auto& ctx : keys->seen) {
    // Each fetch ran in a derived child, not the caller's context, and every child is cancelled
    // while the parent stays live.
    EXPECT_NE(ctx, parent);
    EXPECT_TRUE(ctx->done());
    EXPECT_EQ(ctx->err(), "context canceled");
  }
  EXPECT_FALSE(parent->done());
}

class HandlerNoRegionTest : public HandlerTest {
 protected:
  // The base constructor sets region before this body runs, and SetUp runs afterwards, so the
  // session is built with no region.
  HandlerNoRegionTest() { region.reset(); }
};

// The ARN is empty as well, yet the region error is reported, and nothing is sent.
TEST_F(HandlerNoRegionTest, RegionErrorComesBeforeTheArnCheck) {
  setenv("STATE_MACHINE_ARN", "", 1);
  auto [result, lines] = run(sample_event());
  ASSERT_NE(result.second, nullptr);
  EXPECT_EQ(result.second->text(), "MissingRegion: could not find region configuration");
  EXPECT_EQ(lines.size(), 1u);
  EXPECT_EQ(standin.stat("requests"), 0);
}

// 4 threads times 5 calls is 20 invocations and 40 lines; the exact line count and message()
// finding every header show that no line was split or merged.
TEST_F(HandlerTest, ConcurrentInvocationsWriteWholeLines) {
  constexpr int kThreads = 4, kCalls = 5;
  logger::testing::LogSink sink;
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i) {
        if (!handler(core::Context::background(), sample_event()).second) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  auto lines = lines_of(sink.standard_error());
  EXPECT_EQ(ok, kThreads * kCalls);
  ASSERT_EQ(lines.size(), 2u * kThreads * kCalls);
  int processing = 0, started = 0;
  for (const auto& line : lines) {
    std::string m = message(line);
    if (m == "Processing " + lambda::function_name()) {
      ++processing;
    } else if (m.starts_with("Started State Machine execution | ARN: arn:aws:states:us-east-1:"
                             "123456789012:execution:resize:")) {
      ++started;
    }
  }
  EXPECT_EQ(processing, kThreads * kCalls);
  EXPECT_EQ(started, kThreads * kCalls);
}

}  // namespace
