// The container credentials endpoint, the instance metadata service, and how
// the client's credential cache holds what they give.
#include "aws/container_credentials.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "aws/credentials_cache.h"
#include "aws/instance_metadata.h"
#include "aws/loopback_server_testing.h"

namespace aws {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A background context, which does not end during these tests.
std::shared_ptr<core::Context> bg() { return core::Context::background(); }

// Content-Length makes the client read exactly the body; the reason phrase "X" is ignored.
std::string reply(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string creds_json(const std::string& key, const std::string& expiration) {
  return R"({"AccessKeyId":")" + key + R"(","SecretAccessKey":"SECRET","Token":"TOKEN",)" +
         R"("Expiration":")" + expiration + R"("})";
}

std::string request_line(const std::string& raw) { return raw.substr(0, raw.find("\r\n")); }

// Requiring CRLF on both sides matches a whole header line, so a header that only starts with
// `line` is not counted.
bool has_header(const std::string& raw, const std::string& line) {
  return raw.find("\r\n" + line + "\r\n") != std::string::npos;
}

TEST(ContainerCredentialsTest, FetchesWithTheAuthorizationToken) {
  std::string seen;
  std::mutex mu;
  // The handler runs on the server's side, so `seen` is guarded by mu.
  testing::LoopbackServer server([&](const std::string& raw) {
    std::lock_guard lock(mu);
    seen = raw;
    return reply(200, creds_json("ASIACONTAINER", "2031-01-01T00:00:00Z"));
  });
  ContainerCredentialsProvider p(std::make_shared<HttpClient>(), server.url() + "creds?x=1",
                                 "Bearer abc");
  auto creds = p.retrieve(bg());
  ASSERT_TRUE(creds) << creds.error()->text();
  EXPECT_EQ(creds->access_key_id, "ASIACONTAINER");
  EXPECT_EQ(creds->session_token, "TOKEN");
  EXPECT_TRUE(creds->expires);
  std::lock_guard lock(mu);
  // The query string stays in the request line exactly as it was given in the URL.
  EXPECT_EQ(request_line(seen), "GET /creds?x=1 HTTP/1.1");
  EXPECT_TRUE(has_header(seen, "Authorization: Bearer abc"));
  EXPECT_TRUE(has_header(seen, "Accept: application/json"));
}

TEST(ContainerCredentialsTest, ErrorReplies) {
  testing::LoopbackServer server([](const std::string&) {
    return reply(403, R"({"code":"AccessDenied","message":"no token"})");
  });
  auto r =
      ContainerCredentialsProvider(std::make_shared<HttpClient>(), server.url(), "").retrieve(bg());
  ASSERT_FALSE(r);
  // The body's lowercase "code" and "message" keys still supply the cause's code and message, and
  // the request id is empty.
  EXPECT_EQ(r.error()->text(),
            "CredentialsEndpointError: failed to load credentials\ncaused by: AccessDenied: no "
            "token\n\tstatus code: 403, request id: ");

  // A 200 reply without keys fails decoding, with no cause attached.
  testing::LoopbackServer garbled([](const std::string&) { return reply(200, "{}"); });
  r = ContainerCredentialsProvider(std::make_shared<HttpClient>(), garbled.url(), "")
          .retrieve(bg());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error()->text(), "CredentialsEndpointError: failed to decode credentials");
}

TEST(ContainerCredentialsTest, FullUriMustBeLoopback) {
  for (const char* ok : {"http://127.0.0.1:8080/c", "http://127.1.2.3/c", "https://[::1]:1/c",
                         "http://localhost/c"}) {
    EXPECT_TRUE(check_full_uri(ok)) << ok;
  }
  auto reason = [](const char* uri) {
    auto checked = check_full_uri(uri);
    return checked ? std::string("usable") : checked.error()->text();
  };
  EXPECT_EQ(reason("http://10.0.0.1/c"),
            "invalid endpoint host, \"10.0.0.1\", only loopback hosts are allowed.");
  // The mapped address lies outside loopback, and its host is reported without brackets.
  EXPECT_EQ(reason("http://[::ffff:10.0.0.1]/c"),
            "invalid endpoint host, \"::ffff:10.0.0.1\", only loopback hosts are allowed.");
  // Without a scheme, the URL parser rejects the value before any lookup.
  EXPECT_THAT(reason("127.0.0.1/c"), StartsWith("invalid URL, "));
}

TEST(InstanceMetadataTest, SessionTokenFirstThenRoleThenCredentials) {
  std::mutex mu;
  std::vector<std::string> seen;
  testing::LoopbackServer server([&](const std::string& raw) {
    std::lock_guard lock(mu);
    seen.push_back(raw);
    std::string line = request_line(raw);
    // The order of the three requests is fixed: token first, then the role list, then the role's
    // credentials.
    if (line == "PUT /latest/api/token HTTP/1.1") return reply(200, "IMDSTOKEN");
    if (line == "GET /latest/meta-data/iam/security-credentials/ HTTP/1.1") {
      // The trailing newline must be trimmed by the provider, since the next request path ends in
      // "my-role" alone.
      return reply(200, "my-role\n");
    }
    if (line == "GET /latest/meta-data/iam/security-credentials/my-role HTTP/1.1") {
      // substr(1) drops the leading brace so the extra fields can be spliced into the front of the
      // same object.
      return reply(200, R"({"Code":"Success","Type":"AWS-HMAC",)" +
                            creds_json("ASIAIMDS", "2031-01-01T00:00:00Z").substr(1));
    }
    return reply(404, "");
  });
  InstanceMetadataProvider p(std::make_shared<HttpClient>(), server.url(), false);
  auto creds = p.retrieve(bg());
  ASSERT_TRUE(creds) << creds.error()->text();
  EXPECT_EQ(creds->access_key_id, "ASIAIMDS");
  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 3u);
  // Only the token request asks for a lifetime, and the two later requests carry the token it
  // returned.
  EXPECT_TRUE(has_header(seen[0], "X-aws-ec2-metadata-token-ttl-seconds: 21600"));
  EXPECT_TRUE(has_header(seen[1], "X-aws-ec2-metadata-token: IMDSTOKEN"));
  EXPECT_TRUE(has_header(seen[2], "X-aws-ec2-metadata-token: IMDSTOKEN"));
}

TEST(InstanceMetadataTest, WithoutTokensAndWhenDisabled) {
  std::atomic<int> requests{0};
  testing::LoopbackServer server([&](const std::string& raw) {
    ++requests;
    std::string line = request_line(raw);
    if (line.starts_with("PUT ")) return reply(403, "");
    // Refusing any request that carries a token proves that after the 403 on PUT, the provider
    // falls back to requests without one.
    if (raw.find("metadata-token:") != std::string::npos) return reply(401, "");
    if (line.find("credentials/ ") != std::string::npos) return reply(200, "r");
    return reply(200,
                 R"({"Code":"Success",)" + creds_json("ASIAV1", "2031-01-01T00:00:00Z").substr(1));
  });
  auto creds =
      InstanceMetadataProvider(std::make_shared<HttpClient>(), server.url(), false).retrieve(bg());
  ASSERT_TRUE(creds) << creds.error()->text();
  EXPECT_EQ(creds->access_key_id, "ASIAV1");

  requests = 0;
  auto off =
      InstanceMetadataProvider(std::make_shared<HttpClient>(), server.url(), true).retrieve(bg());
  // With the flag set to true, the provider fails before sending anything, as the request count of
  // 0 shows.
  ASSERT_FALSE(off);
  EXPECT_THAT(off.error()->text(), StartsWith("EC2RoleRequestError: no EC2 instance role found"));
  EXPECT_EQ(requests.load(), 0);
}

// ---- Held credentials, through the client's cache ----

// A container endpoint whose answers the test scripts.
struct ScriptedEndpoint {
  std::atomic<int> requests{0};
  // Numbered from 1 by the pre-increment in the handler.
  std::function<std::string(int)> answer;  // by request number, from 1
  std::chrono::milliseconds delay{0};
  // Declared last, so `answer` and `delay` exist before the server starts; the handler reads them
  // at each request, so tests can set them after construction.
  testing::LoopbackServer server{[this](const std::string&) {
    int n = ++requests;
    std::this_thread::sleep_for(delay);
    return answer(n);
  }};
  std::shared_ptr<CredentialsProvider> provider() {
    return std::make_shared<ContainerCredentialsProvider>(std::make_shared<HttpClient>(),
                                                          server.url(), "");
  }
};

// The first credentials expired long ago, so the second get fetches again, and the third is served
// from the cache: 2 requests in all.
TEST(HeldCredentialsTest, ExpiredCredentialsAreFetchedAgain) {
  ScriptedEndpoint endpoint;
  endpoint.answer = [](int n) {
    // The first credentials have expired already; the second last.
    return reply(200, creds_json("KEY" + std::to_string(n),
                                 n == 1 ? "2001-01-01T00:00:00Z" : "2099-01-01T00:00:00Z"));
  };
  CredentialsCache cache(endpoint.provider());
  EXPECT_EQ(cache.get(bg())->access_key_id, "KEY1");
  EXPECT_EQ(cache.get(bg())->access_key_id, "KEY2");
  EXPECT_EQ(cache.get(bg())->access_key_id, "KEY2");
  EXPECT_EQ(endpoint.requests.load(), 2);
}

// A failed fetch is not held, so the next get asks the endpoint again.
TEST(HeldCredentialsTest, FailedFetchIsTriedAgainAtTheNextCall) {
  ScriptedEndpoint endpoint;
  endpoint.answer = [](int n) {
    if (n == 1) return reply(500, R"({"code":"Busy","message":"try later"})");
    return reply(200, creds_json("KEY", "2099-01-01T00:00:00Z"));
  };
  CredentialsCache cache(endpoint.provider());
  auto first = cache.get(bg());
  ASSERT_FALSE(first);
  EXPECT_THAT(first.error()->text(), HasSubstr("Busy: try later"));
  EXPECT_EQ(cache.get(bg())->access_key_id, "KEY");
  EXPECT_EQ(endpoint.requests.load(), 2);
}

// The 100 ms delay keeps the first fetch pending, so the other callers are likely to arrive while
// it runs. A single request shows they shared that fetch.
TEST(HeldCredentialsTest, ConcurrentFirstCallsMakeOneFetch) {
  ScriptedEndpoint endpoint;
  endpoint.delay = std::chrono::milliseconds(100);
  endpoint.answer = [](int) { return reply(200, creds_json("KEY", "2099-01-01T00:00:00Z")); };
  CredentialsCache cache(endpoint.provider());
  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] {
      if (auto c = cache.get(bg()); c && c->access_key_id == "KEY") ++ok;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(ok.load(), 8);
  EXPECT_EQ(endpoint.requests.load(), 1);
}

}  // namespace
}  // namespace aws
