#include "aws/step_functions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "aws/certificate_testing.h"
#include "aws/clock.h"
#include "aws/error.h"
#include "aws/loopback_server_testing.h"
#include "aws/standin_testing.h"
#include "log/log_testing.h"

namespace aws {
namespace {

using namespace std::chrono_literals;
using testing::SfnStandin;

// The state machine ARN in every request. The returned execution ARN is expected to share its
// region, account and machine name.
constexpr const char* kArn = "arn:aws:states:us-east-1:123456789012:stateMachine:resize";

// Returns the same credentials on each fetch. The count is atomic so cache tests can read it and
// concurrent calls can update it.
class FixedProvider : public CredentialsProvider {
 public:
  explicit FixedProvider(Credentials c) : creds_(std::move(c)) {}
  std::expected<Credentials, core::ErrorPtr> retrieve(
      const std::shared_ptr<core::Context>&) override {
    ++fetches;
    return creds_;
  }
  std::atomic<int> fetches{0};

 private:
  Credentials creds_;
};

// An empty token means no session token, and then no X-Amz-Security-Token header is expected.
std::shared_ptr<FixedProvider> example_keys(std::string token = "") {
  return std::make_shared<FixedProvider>(
      Credentials{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", std::move(token)});
}

// Sets the SFN override endpoint, so no regional lookup happens. Pass std::nullopt as the region
// to reach MissingRegion. An empty ca_bundle leaves the system roots in force, as the TLS test
// shows. Each call builds its own session, so clients share nothing.
std::shared_ptr<StepFunctionsClient> client_for(const std::string& endpoint,
                                                std::shared_ptr<CredentialsProvider> creds,
                                                std::optional<std::string> region = "us-east-1",
                                                std::string ca_bundle = {}) {
  Settings s;
  s.region = std::move(region);
  s.credentials = std::move(creds);
  s.endpoint_url_sfn = endpoint;
  s.ca_bundle_pem = std::move(ca_bundle);
  return std::make_shared<StepFunctionsClient>(std::make_shared<Session>(std::move(s)));
}

// Passing "" as the ARN gives an empty ARN, which fails validation before sending.
StartExecutionInput request(std::string input = "{}", std::optional<std::string> arn = kArn) {
  StartExecutionInput r;
  r.input = std::move(input);
  r.stateMachineArn = std::move(arn);
  return r;
}

auto background() { return core::Context::background(); }

// standin is declared before client, so it is constructed first and its URL is ready when the
// client's initializer runs.
class StepFunctionsTest : public ::testing::Test {
 protected:
  SfnStandin standin;
  std::shared_ptr<StepFunctionsClient> client = client_for(standin.url(), example_keys());

  // StartExecution requests the stand-in received.
  int attempts() { return standin.stat("requests"); }
};

TEST_F(StepFunctionsTest, StartsAnExecutionWithTheInputByteForByte) {
  const std::string input =
      "{\"Records\":[{\"key\":\"a \\\"b\\\" \\\\ \\u003c\\u0026\\u003e \xc3\xa9 /\",\"n\":1}]}";
  auto result = client->StartExecution(background(), request(input));
  ASSERT_TRUE(result) << result.error()->text();
  ASSERT_TRUE(result->executionArn);
  EXPECT_TRUE(
      result->executionArn->starts_with("arn:aws:states:us-east-1:123456789012:execution:resize:"));

  // executions() returns JSON text: one object per started execution, with its input, ARN, raw
  // body and headers.
  auto executions = nlohmann::json::parse(standin.executions());
  ASSERT_EQ(executions.size(), 1u);
  EXPECT_EQ(executions[0]["input"].get<std::string>(), input);
  EXPECT_EQ(executions[0]["executionArn"].get<std::string>(), *result->executionArn);
  EXPECT_EQ(standin.stat("signature_failures"), 0);

  // The body: "input" then "stateMachineArn", compact, the client's own escaping.
  std::string body = executions[0]["body"];
  // The quotes and backslashes inside the input are escaped once more, while the slash and
  // non-ASCII bytes stay raw. "name" is absent because it was not set.
  EXPECT_EQ(body,
            "{\"input\":\"{\\\"Records\\\":[{\\\"key\\\":\\\"a \\\\\\\"b\\\\\\\" \\\\\\\\ "
            "\\\\u003c\\\\u0026\\\\u003e \xc3\xa9 /\\\",\\\"n\\\":1}]}\","
            "\"stateMachineArn\":\"" +
                std::string(kArn) + "\"}");
  std::map<std::string, std::string> headers;
  // Headers arrive as [name, value] pairs; the map keeps the last value for each name.
  for (auto& h : executions[0]["headers"]) headers[h[0]] = h[1];
  EXPECT_EQ(headers["X-Amz-Target"], "AWSStepFunctions.StartExecution");
  EXPECT_EQ(headers["Content-Type"], "application/x-amz-json-1.0");
  // Content-Length must match the body exactly, which holds because the body is sent unchanged.
  EXPECT_EQ(headers["Content-Length"], std::to_string(body.size()));
  EXPECT_TRUE(headers["User-Agent"].ends_with("; linux; amd64)")) << headers["User-Agent"];
  EXPECT_EQ(headers.count("X-Amz-Security-Token"), 0u);
}

// The body is everything after the first blank line. Replying 200 with "{}" lets the call succeed
// without an ARN.
TEST(StepFunctionsBodyTest, EscapesControlBytesItsOwnWay) {
  std::string seen;
  testing::LoopbackServer server([&](const std::string& raw) {
    seen = raw.substr(raw.find("\r\n\r\n") + 4);
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
  });
  auto client = client_for(server.url(), example_keys());
  // The input mixes named control escapes, other bytes below 0x20, DEL, the characters <, > and &,
  // an invalid UTF-8 byte, a valid two-byte sequence and a slash.
  const std::string input("\"\\\b\t\n\f\r\x01\x1f\x7f<>&\xff\xc3\xa9/", 17);
  auto name = request(input);
  name.name = "n\x02";
  ASSERT_TRUE(client->StartExecution(background(), name));
  EXPECT_EQ(seen, std::string(
                      "{\"input\":\"\\\"\\\\\\b\\t\\n\\f\\r\\u0001\\u001f\x7f<>&\xff\xc3\xa9/\",") +
                      "\"name\":\"n\\u0002\",\"stateMachineArn\":\"" + kArn + "\"}");
}

TEST(StepFunctionsHeadersTest, SignedHeadersThenTheUserAgent) {
  std::string seen;
  testing::LoopbackServer server([&](const std::string& raw) {
    seen = raw;
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
  });
  // A session token is given so that X-Amz-Security-Token is sent and signed.
  auto client = client_for(server.url(), example_keys("TOKEN"));
  ASSERT_TRUE(client->StartExecution(background(), request()));
  // Names in the order sent; the HTTP layer places Content-Length itself.
  std::vector<std::string> names;
  std::string authorization;
  // Skips the request line.
  std::size_t at = seen.find("\r\n") + 2;
  // The loop stops at the blank line, where the next "\r\n" is found at the current position
  // itself.
  for (std::size_t end; (end = seen.find("\r\n", at)) != at; at = end + 2) {
    std::string name = seen.substr(at, seen.find(':', at) - at);
    if (name == "Authorization") authorization = seen.substr(at, end - at);
    if (name != "Content-Length") names.push_back(name);
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{"Host", "Content-Type", "X-Amz-Date", "X-Amz-Target",
                                      "X-Amz-Security-Token", "Authorization", "User-Agent"}));
  // The signed list is sorted and lowercase and includes content-length and the token. User-Agent
  // is absent from it, sent after Authorization, so it is added after signing.
  EXPECT_NE(authorization.find(", SignedHeaders=content-length;content-type;host;x-amz-date;"
                               "x-amz-security-token;x-amz-target, "),
            std::string::npos)
      << authorization;
}

TEST_F(StepFunctionsTest, UserAgentNamesTheExecutionEnvironment) {
  // Only the first call sees the variable. The second call, after unsetenv, shows that the agent
  // is rebuilt per call.
  setenv("AWS_EXECUTION_ENV", "AWS_Lambda_provided.al2023", 1);
  auto result = client->StartExecution(background(), request());
  unsetenv("AWS_EXECUTION_ENV");
  ASSERT_TRUE(result) << result.error()->text();
  ASSERT_TRUE(client->StartExecution(background(), request()));
  auto executions = nlohmann::json::parse(standin.executions());
  std::vector<std::string> agents;
  for (auto& e : executions) {
    for (auto& h : e["headers"]) {
      if (h[0] == "User-Agent") agents.push_back(h[1]);
    }
  }
  ASSERT_EQ(agents.size(), 2u);
  EXPECT_EQ(agents[0], "sfn-trigger-aws-client/1.0.0 (gcc" __VERSION__
                       "; linux; amd64) exec-env/AWS_Lambda_provided.al2023");
  EXPECT_EQ(agents[1], "sfn-trigger-aws-client/1.0.0 (gcc" __VERSION__ "; linux; amd64)");
}

TEST_F(StepFunctionsTest, SessionTokenIsSentAndSigned) {
  SfnStandin with_token({"--session-token", "TOKEN/+="});
  auto c = client_for(with_token.url(), example_keys("TOKEN/+="));
  auto result = c->StartExecution(background(), request());
  ASSERT_TRUE(result) << result.error()->text();
  auto executions = nlohmann::json::parse(with_token.executions());
  bool found = false;
  for (auto& h : executions[0]["headers"])
    found |= h[0] == "X-Amz-Security-Token" && h[1] == "TOKEN/+=";
  EXPECT_TRUE(found);
}

TEST_F(StepFunctionsTest, WrongSecretIsRefusedByTheSignatureCheck) {
  // A wrong secret gives a signature mismatch at status 400, which is not retried.
  auto c = client_for(standin.url(), std::make_shared<FixedProvider>(Credentials{
                                         "AKIDEXAMPLE", "not-the-secret", "", std::nullopt}));
  auto result = c->StartExecution(background(), request());
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error()->text().starts_with(
      "InvalidSignatureException: The request signature we calculated does not match"));
  // Unmodelled errors end with a tab-indented status and request id line.
  EXPECT_NE(result.error()->text().find("\n\tstatus code: 400, request id: "), std::string::npos);
  EXPECT_EQ(attempts(), 1);
}

TEST_F(StepFunctionsTest, RecoversWhenALaterAttemptSucceeds) {
  // Three failing replies, then success on the fourth and last allowed attempt.
  standin.fail(R"({"mode":"error","count":3,"status":500,"type":"InternalFailure","message":"x"})");
  auto result = client->StartExecution(background(), request());
  ASSERT_TRUE(result) << result.error()->text();
  EXPECT_EQ(attempts(), 4);
}

TEST_F(StepFunctionsTest, SuccessWithoutBodyGivesNoArn) {
  // A 200 with an empty body, or with a body lacking executionArn, still succeeds but has no ARN.
  standin.fail(R"({"mode":"raw","status":200,"body":""})");
  auto result = client->StartExecution(background(), request());
  ASSERT_TRUE(result) << result.error()->text();
  EXPECT_FALSE(result->executionArn);
  standin.fail(
      R"({"mode":"raw","status":200,"body":"{\"startDate\":\"2024-01-02T03:04:05.5Z\"}"})");
  result = client->StartExecution(background(), request());
  ASSERT_TRUE(result) << result.error()->text();
  EXPECT_FALSE(result->executionArn);
}

TEST_F(StepFunctionsTest, SequentialCallsReuseOneConnection) {
  standin.stat("requests");  // the control connection is open from here on
  const int before = standin.stat("connections");
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(client->StartExecution(background(), request()));
  EXPECT_EQ(standin.stat("connections"), before + 1);
}

TEST(StepFunctionsChecksTest, RegionIsCheckedBeforeTheRequest) {
  SfnStandin standin;
  auto c = client_for(standin.url(), example_keys(), std::nullopt);
  // The request also has an empty ARN, yet the region error is the one reported.
  auto result = c->StartExecution(background(), request("{}", ""));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error()->text(), "MissingRegion: could not find region configuration");
  EXPECT_EQ(standin.stat("requests"), 0);
}

TEST(StepFunctionsChecksTest, EmptyArnIsNeverSent) {
  SfnStandin standin;
  auto c = client_for(standin.url(), example_keys());
  auto result = c->StartExecution(background(), request("{}", ""));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error()->text(),
            "InvalidParameter: 1 validation error(s) found.\n"
            "- minimum field size of 1, StartExecutionInput.StateMachineArn.\n");
  EXPECT_EQ(standin.stat("requests"), 0);
}

TEST(StepFunctionsChecksTest, NoCredentialsFailBeforeSending) {
  SfnStandin standin;
  // A null provider fails with NoCredentialProviders before any request is made.
  auto c = client_for(standin.url(), nullptr);
  auto result = c->StartExecution(background(), request());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error()->text(),
            "NoCredentialProviders: no valid providers in chain. Deprecated.\n"
            "\tFor verbose messaging see aws.Config.CredentialsChainVerboseErrors");
  EXPECT_EQ(standin.stat("requests"), 0);
}

// A failing credential source is tried once per call and its error is not cached.
TEST(StepFunctionsChecksTest, FailingCredentialSourceIsNotRetried) {
  struct Broken : CredentialsProvider {
    std::atomic<int> calls{0};
    std::expected<Credentials, core::ErrorPtr> retrieve(
        const std::shared_ptr<core::Context>&) override {
      ++calls;
      return std::unexpected(std::make_shared<const ClientError>("WebIdentityErr", "boom"));
    }
  };
  SfnStandin standin;
  auto broken = std::make_shared<Broken>();
  auto c = client_for(standin.url(), broken);
  auto result = c->StartExecution(background(), request());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error()->text(), "WebIdentityErr: boom");
  EXPECT_EQ(broken->calls, 1);
  // A failed fetch is not kept: the next call asks again.
  EXPECT_FALSE(c->StartExecution(background(), request()));
  EXPECT_EQ(broken->calls, 2);
  EXPECT_EQ(standin.stat("requests"), 0);
}

// One row per failure the service side can show: the queued failure, the
// whole error text (a "#" stands for the stand-in's request id, "@" for its
// port) and the attempts it takes.
struct FailureRow {
  // Used as the test name through the instantiation's name function, so it must be a valid
  // identifier.
  const char* name;
  // JSON passed to standin.fail. "count" is the number of replies it affects; with no count it
  // affects one, as the monitoring test's two attempts show.
  std::string spec;
  std::string text;
  int attempts;
};

// Test listings name a row by its name alone.
void PrintTo(const FailureRow& row, std::ostream* os) { *os << row.name; }

// The '#' search resumes after the inserted id, so an id containing '#' is not replaced again. The
// '@' search restarts from the front, which is fine because port digits hold no '@'. For example,
// "id: #" with id "abc" becomes "id: abc".
std::string fill(std::string text, const std::string& request_id, int port) {
  for (auto at = text.find('#'); at != std::string::npos;
       at = text.find('#', at + request_id.size())) {
    text.replace(at, 1, request_id);
  }
  for (auto at = text.find('@'); at != std::string::npos; at = text.find('@')) {
    text.replace(at, 1, std::to_string(port));
  }
  return text;
}

class StepFunctionsFailureTest : public ::testing::TestWithParam<FailureRow> {};

TEST_P(StepFunctionsFailureTest, GivesItsTextAfterItsAttempts) {
  const FailureRow& row = GetParam();
  SfnStandin standin;
  auto client = client_for(standin.url(), example_keys());
  standin.fail(row.spec);
  auto result = client->StartExecution(background(), request());
  ASSERT_FALSE(result);
  std::string text = result.error()->text();
  std::string request_id;
  // Only errors of type Error carry a request id; otherwise it stays empty and '#' becomes empty.
  if (auto* e = dynamic_cast<const Error*>(result.error().get())) request_id = e->request_id();
  EXPECT_EQ(text, fill(row.text, request_id, standin.port()));
  EXPECT_EQ(standin.stat("requests"), row.attempts);
}

const std::string kStatus400 = "\n\tstatus code: 400, request id: #";
const std::string kStatus500 = "\n\tstatus code: 500, request id: #";

// Modelled exceptions give their short text with no status line. Other service errors add it.
// Status 500, RequestTimeout, unreadable replies and a closed connection are retried up to 4
// attempts. 400s and a reset connection are tried once.
INSTANTIATE_TEST_SUITE_P(
    Rows, StepFunctionsFailureTest,
    ::testing::Values(
        FailureRow{
            "ModelledExceptionAt400",
            R"({"mode":"error","status":400,"type":"ExecutionLimitExceeded","message":"too many"})",
            "ExecutionLimitExceeded: too many", 1},
        FailureRow{"ModelledExceptionAt500",
                   R"({"mode":"error","count":4,"status":500,"type":"InvalidArn","message":"m"})",
                   "InvalidArn: m", 4},
        FailureRow{"ModelledWithFieldListing",
                   R"({"mode":"error","status":400,"type":"ResourceNotFound","message":"gone"})",
                   "ResourceNotFound: gone\n{\n  StatusCode: 400,\n  RequestID: \"#\",\n  "
                   "Message: \"gone\"\n}",
                   1},
        FailureRow{"OtherServiceError",
                   R"({"mode":"error","status":400,"type":"ValidationException","message":"bad"})",
                   "ValidationException: bad" + kStatus400, 1},
        FailureRow{
            "ServerErrorRetried",
            R"({"mode":"error","count":4,"status":500,"type":"InternalFailure","message":"x"})",
            "InternalFailure: x" + kStatus500, 4},
        FailureRow{
            "TimeoutCodeRetried",
            R"({"mode":"error","count":4,"status":400,"type":"RequestTimeout","message":"t"})",
            "RequestTimeout: t" + kStatus400, 4},
        FailureRow{
            "UnreadableErrorReply",
            R"({"mode":"raw","count":4,"status":500,"body":"<html>Service Unavailable!</html>"})",
            "SerializationError: failed to unmarshal response error" + kStatus500 +
                "\ncaused by: UnmarshalError: failed decoding error message\n\t"
                "00000000  3c 68 74 6d 6c 3e 53 65  72 76 69 63 65 20 55 6e  "
                "|<html>Service Un|\n"
                "00000010  61 76 61 69 6c 61 62 6c  65 21 3c 2f 68 74 6d 6c  "
                "|available!</html|\n"
                "00000020  3e                                                |>|\n"
                "caused by: invalid character '<' looking for beginning of value",
            4},
        FailureRow{"EmptyErrorReplyAt400", R"({"mode":"raw","status":400,"body":""})",
                   "SerializationError: failed to unmarshal response error" + kStatus400 +
                       "\ncaused by: UnmarshalError: error message missing",
                   1},
        FailureRow{"EmptyErrorReplyAt500", R"({"mode":"raw","count":4,"status":500,"body":""})",
                   "SerializationError: failed to unmarshal response error" + kStatus500 +
                       "\ncaused by: UnmarshalError: error message missing",
                   4},
        FailureRow{"UnreadableSuccessReply",
                   R"({"mode":"raw","count":4,"status":200,"body":"[1]"})",
                   "SerializationError: failed decoding JSON RPC response\n\tstatus code: 200, "
                   "request id: #\ncaused by: json: cannot unmarshal array into value of type "
                   "StartExecutionOutput",
                   4},
        FailureRow{"ArnOfTheWrongKind",
                   R"({"mode":"raw","count":4,"status":200,"body":"{\"executionArn\":5}"})",
                   "SerializationError: failed decoding JSON RPC response\n\tstatus code: 200, "
                   "request id: #\ncaused by: json: cannot unmarshal number into field "
                   "StartExecutionOutput.executionArn of type std::string",
                   4},
        FailureRow{"ConnectionClosedWithoutReply", R"({"mode":"close","count":4})",
                   "RequestError: send request failed\ncaused by: Post "
                   "\"http://127.0.0.1:@/\": EOF",
                   4},
        FailureRow{"ConnectionResetWhileReading", R"({"mode":"reset"})",
                   "RequestError: send request failed\ncaused by: Post "
                   "\"http://127.0.0.1:@/\": read tcp 127.0.0.1:@: read: connection reset by "
                   "peer",
                   1}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace aws

namespace aws {
namespace {

// Every attempt is throttled, so the error comes from the fourth reply.
TEST(StepFunctionsRetryTest, ThrottledEveryTimeGivesTheFourthReplysError) {
  SfnStandin standin;
  auto client = client_for(standin.url(), example_keys());
  standin.fail(
      R"({"mode":"error","count":4,"status":400,"type":"ThrottlingException","message":"Rate exceeded"})");
  auto start = std::chrono::steady_clock::now();
  auto result = client->StartExecution(background(), request());
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(result);
  auto* e = dynamic_cast<const RequestFailure*>(result.error().get());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(
      result.error()->text(),
      "ThrottlingException: Rate exceeded\n\tstatus code: 400, request id: " + e->request_id());
  EXPECT_EQ(standin.stat("requests"), 4);
  // Throttled waits: 0.5-1 s, 1-2 s and 2-4 s.
  EXPECT_GE(waited, 3500ms);
}

TEST(StepFunctionsRetryTest, DeadlineDuringTheWaitGivesRequestCanceled) {
  SfnStandin standin;
  auto client = client_for(standin.url(), example_keys());
  standin.fail(
      R"({"mode":"error","count":4,"status":503,"type":"ServiceUnavailable","message":"x"})");
  // The 250 ms deadline ends during the first retry wait. That gives one request, a result well
  // under the next wait's end and a ClientError rather than the service's error.
  auto ctx = core::Context::with_deadline(background(), std::chrono::system_clock::now() + 250ms);
  auto start = std::chrono::steady_clock::now();
  auto result = client->StartExecution(ctx, request());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error()->text(),
            "RequestCanceled: request context canceled\ncaused by: context deadline exceeded");
  EXPECT_EQ(standin.stat("requests"), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 490ms);
  EXPECT_NE(dynamic_cast<const ClientError*>(result.error().get()), nullptr);
}

TEST(StepFunctionsRetryTest, DeadlineDuringTheSendGivesRequestCanceled) {
  SfnStandin standin;
  auto client = client_for(standin.url(), example_keys());
  // The reply is delayed 2 s, so the 200 ms deadline cancels the request while it is in flight.
  standin.fail(R"({"mode":"delay","seconds":2})");
  auto ctx = core::Context::with_deadline(background(), std::chrono::system_clock::now() + 200ms);
  auto result = client->StartExecution(ctx, request());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error()->text(),
            "RequestCanceled: request context canceled\ncaused by: context deadline exceeded");
  EXPECT_EQ(standin.stat("requests"), 1);
}

TEST(StepFunctionsRetryTest, EndedContextSendsNothing) {
  SfnStandin standin;
  auto client = client_for(standin.url(), example_keys());
  // A deadline already past stops the call before any request is sent.
  auto ctx = core::Context::with_deadline(background(), std::chrono::system_clock::now() - 1s);
  auto result = client->StartExecution(ctx, request());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error()->text(),
            "RequestCanceled: request context canceled\ncaused by: context deadline exceeded");
  EXPECT_EQ(standin.stat("requests"), 0);
}

TEST(StepFunctionsRetryTest, RetryAfterIsAddedToTheWait) {
  SfnStandin standin;
  auto client = client_for(standin.url(), example_keys());
  // One 429 asking for a 1 s delay, then success. At least 1.5 s pass: the 1 s plus the 0.5 s
  // minimum wait.
  standin.fail(
      R"({"mode":"error","status":429,"type":"TooManyRequestsException","message":"slow","headers":{"Retry-After":"1"}})");
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(client->StartExecution(background(), request()));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1500ms);
  EXPECT_EQ(standin.stat("requests"), 2);
}

// The first call fetches once. The expired-token reply drops the cache, so the retry fetches
// again. That makes three requests: one for the first call and two for the second.
TEST(StepFunctionsRetryTest, ExpiredTokenDropsTheCachedCredentials) {
  SfnStandin standin;
  auto keys = example_keys();
  auto client = client_for(standin.url(), keys);
  ASSERT_TRUE(client->StartExecution(background(), request()));
  EXPECT_EQ(keys->fetches, 1);
  standin.fail(
      R"({"mode":"error","status":400,"type":"ExpiredTokenException","message":"The security token included in the request is expired"})");
  ASSERT_TRUE(client->StartExecution(background(), request()));
  EXPECT_EQ(keys->fetches, 2);
  EXPECT_EQ(standin.stat("requests"), 3);
}

TEST(StepFunctionsRetryTest, RefusedConnectionIsRetried) {
  int port;
  {
    SfnStandin gone;
    port = gone.port();
  }
  auto client = client_for("http://127.0.0.1:" + std::to_string(port), example_keys());
  auto start = std::chrono::steady_clock::now();
  auto result = client->StartExecution(background(), request());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error()->text(),
            "RequestError: send request failed\ncaused by: Post \"http://127.0.0.1:" +
                std::to_string(port) + "/\": dial tcp 127.0.0.1:" + std::to_string(port) +
                ": connect: connection refused");
  // Three waits of 30-60, 60-120 and 120-240 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 210ms);
}

// A clock that jumps 6 minutes ahead while the first credentials are fetched.
std::atomic<int> clock_jumps{0};
// Each credential fetch moves this clock 6 minutes further ahead.
std::chrono::system_clock::time_point jumping_clock() {
  return std::chrono::system_clock::now() + clock_jumps.load() * 6min;
}

// The fetch moves the clock past the signature's lifetime, so the request is signed again before
// sending. The log shows one resign and only one request is made.
TEST(StepFunctionsSigningTest, SlowCredentialFetchSignsAgain) {
  struct Slow : CredentialsProvider {
    std::expected<Credentials, core::ErrorPtr> retrieve(
        const std::shared_ptr<core::Context>&) override {
      ++clock_jumps;
      return Credentials{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "",
                         std::nullopt};
    }
  };
  SfnStandin standin;
  auto client = client_for(standin.url(), std::make_shared<Slow>());
  clock::set_for_testing(jumping_clock);
  logger::testing::LogSink sink;
  auto result = client->StartExecution(background(), request());
  std::string out = sink.standard_output();
  // The real clock is restored before any assertion can end the test early.
  clock::set_for_testing(nullptr);
  ASSERT_TRUE(result) << result.error()->text();
  EXPECT_EQ(out, "request expired, resigning\n");
  EXPECT_EQ(standin.stat("requests"), 1);
}

// Four threads make five calls each. All 20 must return an ARN and be recorded with valid
// signatures.
TEST(StepFunctionsConcurrentTest, ConcurrentCallsShareOneClient) {
  SfnStandin standin;
  auto client = client_for(standin.url(), example_keys());
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        auto r = client->StartExecution(background(), request("{\"t\":" + std::to_string(t) + "}"));
        if (r && r->executionArn) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 20);
  EXPECT_EQ(nlohmann::json::parse(standin.executions()).size(), 20u);
  EXPECT_EQ(standin.stat("signature_failures"), 0);
}

using testing::TestCertificate;

TEST(StepFunctionsTlsTest, TrustsTheGivenBundleOnly) {
  TestCertificate certificate("IP:127.0.0.1,DNS:localhost");
  SfnStandin standin({"--tls-cert", certificate.cert, "--tls-key", certificate.key});
  auto trusted = client_for(standin.url("https"), example_keys(), "us-east-1", certificate.pem);
  auto result = trusted->StartExecution(background(), request());
  ASSERT_TRUE(result) << result.error()->text();
  ASSERT_TRUE(trusted->StartExecution(background(), request()));

  // The system's roots do not know the certificate.
  auto untrusted = client_for(standin.url("https"), example_keys());
  result = untrusted->StartExecution(background(), request());
  ASSERT_FALSE(result);
  EXPECT_NE(result.error()->text().find("tls: certificate verify failed"), std::string::npos)
      << result.error()->text();
}

TEST(StepFunctionsTlsTest, ChecksTheHostName) {
  // The certificate names only localhost, so connecting by address fails host name verification
  // even with the bundle trusted.
  TestCertificate certificate("DNS:localhost");
  SfnStandin standin({"--tls-cert", certificate.cert, "--tls-key", certificate.key});
  auto by_name =
      client_for(standin.url("https", "localhost"), example_keys(), "us-east-1", certificate.pem);
  auto result = by_name->StartExecution(background(), request());
  ASSERT_TRUE(result) << result.error()->text();
  // The same server by its address: the certificate does not name it.
  auto by_address = client_for(standin.url("https"), example_keys(), "us-east-1", certificate.pem);
  result = by_address->StartExecution(background(), request());
  ASSERT_FALSE(result);
  EXPECT_NE(result.error()->text().find("tls: certificate verify failed"), std::string::npos)
      << result.error()->text();
}

}  // namespace
}  // namespace aws

namespace aws {
namespace {

// enabled() returns true so reports are made. The mutex guards both lists against reports from
// several threads.
class RecordingMonitor : public Monitor {
 public:
  bool enabled() const override { return true; }
  void attempt(const ApiCallAttemptMetrics& m) override {
    std::lock_guard lock(mu);
    attempts.push_back(m);
  }
  void call(const ApiCallMetrics& m) override {
    std::lock_guard lock(mu);
    calls.push_back(m);
  }
  std::mutex mu;
  std::vector<ApiCallAttemptMetrics> attempts;
  std::vector<ApiCallMetrics> calls;
};

TEST(StepFunctionsMonitoringTest, ReportsEachAttemptAndTheCall) {
  SfnStandin standin;
  auto monitor = std::make_shared<RecordingMonitor>();
  Settings s;
  s.region = "us-east-1";
  s.credentials = example_keys();
  s.endpoint_url_sfn = standin.url();
  s.monitor = monitor;
  StepFunctionsClient client(std::make_shared<Session>(std::move(s)));
  // One failing reply, then success, gives two attempts and one call report.
  standin.fail(R"({"mode":"error","status":500,"type":"InternalFailure","message":"x"})");
  ASSERT_TRUE(client.StartExecution(background(), request()));

  ASSERT_EQ(monitor->attempts.size(), 2u);
  EXPECT_EQ(monitor->attempts[0].api, "StartExecution");
  EXPECT_EQ(monitor->attempts[0].http_status, 500);
  EXPECT_EQ(monitor->attempts[0].aws_exception, "InternalFailure");
  EXPECT_EQ(monitor->attempts[0].access_key, "AKIDEXAMPLE");
  EXPECT_FALSE(monitor->attempts[0].x_amzn_request_id.empty());
  EXPECT_EQ(monitor->attempts[1].http_status, 200);
  ASSERT_EQ(monitor->calls.size(), 1u);
  EXPECT_EQ(monitor->calls[0].attempt_count, 2);
  EXPECT_EQ(monitor->calls[0].final_http_status, 200);
  EXPECT_FALSE(monitor->calls[0].max_retries_exceeded);

  // A call that fails its checks is reported with no attempts.
  StartExecutionInput empty = request("{}", "");
  // A call that fails validation adds a call report with zero attempts, naming the error code.
  ASSERT_FALSE(client.StartExecution(background(), empty));
  ASSERT_EQ(monitor->calls.size(), 2u);
  EXPECT_EQ(monitor->calls[1].attempt_count, 0);
  EXPECT_EQ(monitor->calls[1].final_sdk_exception, "InvalidParameter");
}

}  // namespace
}  // namespace aws
