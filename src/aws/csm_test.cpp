// Client-side monitoring: the agent's address and the datagrams.
#include "aws/csm.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace aws {
namespace {

// The cases cover each default: empty host and port give the loopback address and 31000,
// "LocalHost" shows the localhost test ignores case, "::1" holds a colon and so is bracketed, and
// a named host passes through unchanged.
TEST(CsmTest, AddressDefaults) {
  EXPECT_EQ(csm_address("", ""), "127.0.0.1:31000");
  EXPECT_EQ(csm_address("LocalHost", "9"), "127.0.0.1:9");
  EXPECT_EQ(csm_address("::1", ""), "[::1]:31000");
  EXPECT_EQ(csm_address("agent.internal", "1234"), "agent.internal:1234");
}

// A UDP socket on loopback that receives the datagrams.
struct Agent {
  // Stays -1 only if socket() fails; the destructor closes whatever it holds.
  int fd = -1;
  int port = 0;
  // The zeroed address leaves port 0, so bind lets the kernel pick a free port, which getsockname
  // then reads back into `port`.
  explicit Agent(int family) {
    fd = ::socket(family, SOCK_DGRAM, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&ss);
      in->sin_family = AF_INET;
      in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *in;
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
      in6->sin6_family = AF_INET6;
      in6->sin6_addr = in6addr_loopback;
      len = sizeof *in6;
    }
    // A failed bind leaves `port` at 0, which BracketedIpv6Host takes to mean there is no IPv6
    // loopback.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                   : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  }
  ~Agent() { ::close(fd); }
  std::string receive() {
    pollfd p{fd, POLLIN, 0};
    // Waits at most 2000 ms; on timeout the empty string makes json::parse throw, so a lost
    // datagram fails the test instead of hanging it.
    if (::poll(&p, 1, 2000) != 1) return {};
    // 65536 bytes holds any UDP datagram whole.
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }
};

TEST(CsmTest, OneDatagramPerCallAndPerAttempt) {
  Agent agent(AF_INET);
  auto monitor =
      open_udp_monitor("my-client", csm_address("localhost", std::to_string(agent.port)));
  ASSERT_TRUE(monitor) << monitor.error()->text();
  ASSERT_TRUE((*monitor)->enabled());

  ApiCallAttemptMetrics attempt;
  attempt.service = "SFN";
  attempt.api = "StartExecution";
  attempt.region = "eu-west-1";
  attempt.fqdn = "states.eu-west-1.amazonaws.com";
  attempt.access_key = "AKID";
  attempt.http_status = 400;
  attempt.aws_exception = "InvalidArn";
  attempt.aws_exception_message = "bad \"arn\"";
  (*monitor)->attempt(attempt);
  // Each report is one datagram, so one recv yields exactly one JSON document.
  auto a = nlohmann::json::parse(agent.receive());
  EXPECT_EQ(a["Type"], "ApiCallAttempt");
  EXPECT_EQ(a["ClientId"], "my-client");
  EXPECT_EQ(a["Version"], 1);
  EXPECT_EQ(a["HttpStatusCode"], 400);
  // The embedded quotes check that the message is escaped in the JSON text.
  EXPECT_EQ(a["AwsExceptionMessage"], "bad \"arn\"");
  EXPECT_EQ(a["AccessKey"], "AKID");
  // No session token was set on the attempt, so the key must be absent, not empty.
  EXPECT_FALSE(a.contains("SessionToken"));

  ApiCallMetrics call;
  call.service = "SFN";
  call.api = "StartExecution";
  call.attempt_count = 4;
  call.max_retries_exceeded = true;
  (*monitor)->call(call);
  auto c = nlohmann::json::parse(agent.receive());
  EXPECT_EQ(c["Type"], "ApiCall");
  EXPECT_EQ(c["AttemptCount"], 4);
  // Compared with the number 1: the flag goes out as a number, not as a JSON boolean.
  EXPECT_EQ(c["MaxRetriesExceeded"], 1);
}

TEST(CsmTest, BracketedIpv6Host) {
  Agent agent(AF_INET6);
  if (agent.port == 0) GTEST_SKIP() << "no IPv6 loopback";
  // An empty client id still opens the monitor.
  auto monitor = open_udp_monitor("", csm_address("::1", std::to_string(agent.port)));
  ASSERT_TRUE(monitor) << monitor.error()->text();
  (*monitor)->call(ApiCallMetrics{});
  // A substring match: the text must be compact, with no space after the colon.
  EXPECT_THAT(agent.receive(), ::testing::HasSubstr("\"Type\":\"ApiCall\""));
}

TEST(CsmTest, MonitorOffDoesNothing) { EXPECT_FALSE(Monitor::none()->enabled()); }

}  // namespace
}  // namespace aws
