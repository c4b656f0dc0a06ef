// Credentials from credential_process: the command's output and its failures.
#include "aws/process_credentials.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "core/loop.h"

namespace aws {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Shorthand for the background context, used where a test cancels nothing.
std::shared_ptr<core::Context> bg() { return core::Context::background(); }

// A secret-like string carried by the faulty outputs below, so that the error texts can be checked
// for leaking it.
constexpr const char* kSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";

TEST(ProcessCredentialsTest, ReadsTheDocumentedOutput) {
  auto creds = ProcessCredentialsProvider::parse_output(
      R"({"Version": 1, "AccessKeyId": "AKID", "SecretAccessKey": "SECRET",
          "SessionToken": "TOKEN", "Expiration": "2030-01-02T03:04:05Z"})");
  ASSERT_TRUE(creds) << creds.error()->text();
  EXPECT_EQ(creds->access_key_id, "AKID");
  EXPECT_EQ(creds->secret_access_key, "SECRET");
  EXPECT_EQ(creds->session_token, "TOKEN");
  ASSERT_TRUE(creds->expires);
  // 1893553445 is the Expiration as seconds since the Unix epoch, so the RFC 3339 text is read as
  // UTC.
  EXPECT_EQ(
      std::chrono::duration_cast<std::chrono::seconds>(creds->expires->time_since_epoch()).count(),
      1893553445);

  // Without SessionToken and Expiration the credentials carry an empty token and no expiry.
  auto lasting = ProcessCredentialsProvider::parse_output(
      R"({"Version":1,"AccessKeyId":"AKID","SecretAccessKey":"SECRET"})");
  ASSERT_TRUE(lasting);
  EXPECT_FALSE(lasting->expires);
  EXPECT_EQ(lasting->session_token, "");
}

TEST(ProcessCredentialsTest, RejectsFaultyOutputWithoutQuotingIt) {
  // A missing Version fails the version check rather than a required-field check, as the third
  // case shows.
  struct Case {
    std::string output, text;
  } cases[] = {
      {std::string("not json ") + kSecret,
       "ProcessProviderParseError: parse failed of process output"},
      {std::string(R"({"Version":2,"AccessKeyId":"A","SecretAccessKey":")") + kSecret + "\"}",
       "ProcessProviderVersionError: wrong version in process output (not 1)"},
      {std::string(R"({"AccessKeyId":"A","SecretAccessKey":")") + kSecret + "\"}",
       "ProcessProviderVersionError: wrong version in process output (not 1)"},
      {std::string(R"({"Version":1,"SecretAccessKey":")") + kSecret + "\"}",
       "ProcessProviderRequiredError: missing AccessKeyId in process output"},
      {R"({"Version":1,"AccessKeyId":"A"})",
       "ProcessProviderRequiredError: missing SecretAccessKey in process output"},
      {std::string(R"({"Version":1,"AccessKeyId":"A","SecretAccessKey":")") + kSecret +
           R"(","Expiration":"tomorrow"})",
       "ProcessProviderParseError: invalid Expiration in process output"},
  };
  for (const auto& c : cases) {
    auto r = ProcessCredentialsProvider::parse_output(c.output);
    ASSERT_FALSE(r) << c.output;
    EXPECT_EQ(r.error()->text(), c.text);
    // No failure text may hold the secret, even when the parser stopped inside it.
    EXPECT_THAT(r.error()->text(), Not(HasSubstr(kSecret)));
  }
}

TEST(ProcessCredentialsTest, RunsTheCommandAtEachFetch) {
  // $((40 + 2)) is shell arithmetic, so "42" shows the command ran through sh at this fetch.
  ProcessCredentialsProvider p(
      R"cmd(printf '{"Version":1,"AccessKeyId":"%s","SecretAccessKey":"S"}' "$((40 + 2))")cmd");
  auto creds = p.retrieve(bg());
  ASSERT_TRUE(creds) << creds.error()->text();
  EXPECT_EQ(creds->access_key_id, "42");
}

TEST(ProcessCredentialsTest, CommandSeesNoOtherDescriptors) {
  // dup gives a descriptor of 3 or more without close-on-exec. The command exits 7 if it can see
  // that descriptor under /proc/self/fd, which would fail the fetch.
  int fd = ::dup(STDERR_FILENO);  // without close-on-exec
  ASSERT_GE(fd, 3);
  std::string probe = "test -e /proc/self/fd/" + std::to_string(fd) +
                      " && exit 7; printf '{\"Version\":1,\"AccessKeyId\":\"A\","
                      "\"SecretAccessKey\":\"S\"}'";
  auto r = ProcessCredentialsProvider(probe).retrieve(bg());
  ::close(fd);
  EXPECT_TRUE(r) << r.error()->text();
}

TEST(ProcessCredentialsTest, CommandFailures) {
  // Returns "ok" or the error text. The 10 s default is long enough that only the cases with their
  // own timeout hit it.
  auto text = [](const char* cmd, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto r = ProcessCredentialsProvider(cmd, timeout).retrieve(bg());
    return r ? std::string("ok") : r.error()->text();
  };
  // Valid JSON with a nonzero exit still fails, since the status is checked before the output is
  // read.
  EXPECT_EQ(text("echo '{\"Version\":1,\"AccessKeyId\":\"A\",\"SecretAccessKey\":\"S\"}'; exit 3"),
            "ProcessProviderExecutionError: error in credential_process\ncaused by: exit status 3");
  // $$ is the shell itself, so the command dies by SIGKILL.
  EXPECT_EQ(text("kill -9 $$"),
            "ProcessProviderExecutionError: error in credential_process\ncaused by: signal: "
            "Killed");
  // 70000 bytes exceed the 65536-byte bound.
  EXPECT_EQ(text("head -c 70000 /dev/zero"),
            "ProcessProviderBufferError: credential process output exceeds 65536 bytes");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(text("sleep 5", std::chrono::milliseconds(100)),
            "ProcessProviderTimeoutError: credential process timed out");
  // A command that closes its output but goes on running is timed out too.
  EXPECT_EQ(text("exec >&-; sleep 5", std::chrono::milliseconds(100)),
            "ProcessProviderTimeoutError: credential process timed out");
  // Each sleep 5 must be killed at its 100 ms timeout; otherwise the two together take about 10 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST(ProcessCredentialsTest, EndsWhenTheCallersContextEnds) {
  // The context is canceled from another thread 50 ms into the command's 5 s sleep.
  auto [ctx, cancel] = core::Context::with_cancel(bg());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = ProcessCredentialsProvider("sleep 5").retrieve(ctx);
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error()->text(),
            "RequestCanceled: request context canceled\ncaused by: context canceled");
  // Ending well under 5 s shows the command was killed, not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));

  // A deadline ends the context too, and the cause text names the deadline.
  auto expired = core::Context::with_deadline(
      bg(), core::Context::Clock::now() + std::chrono::milliseconds(50));
  r = ProcessCredentialsProvider("sleep 5").retrieve(expired);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error()->text(),
            "RequestCanceled: request context canceled\ncaused by: context deadline exceeded");
}

TEST(ProcessCredentialsConcurrentTest, TasksWaitingForTheirCommandLeaveTheirThreadToOthers) {
  // More commands than loop threads wait for a file that only a later task
  // makes: were a waiting task to hold its thread, that task could never run.
  char pattern[] = "/tmp/process_credentials_test.XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(pattern);
  const std::string go = (dir / "go").string();
  ProcessCredentialsProvider p(
      "while [ ! -e " + go +
      " ]; do sleep 0.01; done; "
      "printf '{\"Version\":1,\"AccessKeyId\":\"A\",\"SecretAccessKey\":\"S\"}'");
  std::atomic<int> ok{0};
  std::vector<std::shared_ptr<std::promise<void>>> done;
  // Eight tasks each run the polling command; the go file is made by a ninth task spawned after
  // them.
  for (int i = 0; i < 8; ++i) {
    done.push_back(std::make_shared<std::promise<void>>());
    core::loop::spawn([&, d = done.back()] {
      if (p.retrieve(bg())) ++ok;
      d->set_value();
    });
  }
  core::loop::spawn([go] { std::ofstream{go}; });
  for (auto& d : done) {
    // The 30 s bound makes a stuck loop fail the test instead of hanging it.
    ASSERT_EQ(d->get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  }
  // All eight fetches must succeed once the file exists.
  EXPECT_EQ(ok, 8);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace aws
