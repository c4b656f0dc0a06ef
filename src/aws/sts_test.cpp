// AWS STS: the two role actions, their replies and errors, and the providers
// built on them.
#include "aws/sts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <mutex>

#include "aws/assume_role.h"
#include "aws/clock.h"
#include "aws/credential_chain.h"
#include "aws/loopback_server_testing.h"
#include "core/ascii.h"

namespace aws {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

std::shared_ptr<core::Context> bg() { return core::Context::background(); }

// Builds a raw HTTP/1.1 reply with the reason phrase "X". `extra` must be whole header lines
// ending in CRLF, and they follow Content-Length.
std::string reply(int status, const std::string& body, const std::string& extra = "") {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
}

// A success body whose Response and Result element names follow `action`, so it matches the path
// read_sts_reply looks up. Only AccessKeyId varies.
std::string credentials_xml(const std::string& action, const std::string& key) {
  return "<" + action + "Response xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\"><" + action +
         "Result><Credentials><AccessKeyId>" + key +
         "</AccessKeyId><SecretAccessKey>ROLESECRET</SecretAccessKey><SessionToken>ROLETOKEN"
         "</SessionToken><Expiration>2031-05-06T07:08:09Z</Expiration></Credentials>"
         "<AssumedRoleUser><Arn>arn</Arn></AssumedRoleUser></" +
         action + "Result><ResponseMetadata><RequestId>r-1</RequestId></ResponseMetadata></" +
         action + "Response>";
}

// The value of a request header (case-insensitive name); empty when absent.
std::string header_of(const std::string& raw, const std::string& name) {
  // Lowering keeps the length, so offsets found in lower_raw cut the value out of the original raw
  // with its case intact.
  const std::string lower_raw = core::ascii::lowered(raw);
  const std::string lower_name = core::ascii::lowered(name + ":");
  // The leading CRLF skips the request line and keeps a name from matching the tail of a longer
  // one, such as "X-Content-Type".
  auto at = lower_raw.find("\r\n" + lower_name);
  if (at == std::string::npos) return {};
  auto start = at + 2 + lower_name.size();
  // On the last line there is no CRLF, so end is npos and substr takes the rest.
  auto end = raw.find("\r\n", start);
  std::string v = raw.substr(start, end - start);
  while (!v.empty() && v.front() == ' ') v.erase(0, 1);
  return v;
}

// Everything after the first blank line; expects one to be present.
std::string body_of(const std::string& raw) { return raw.substr(raw.find("\r\n\r\n") + 4); }

// The names of a request's headers, in the order sent, without Content-Length
// (which the HTTP layer places itself).
std::vector<std::string> header_names(const std::string& raw) {
  std::vector<std::string> names;
  // Starts just past the request line.
  std::size_t at = raw.find("\r\n") + 2;
  // Stops at the blank line, where the next CRLF is found exactly at `at`.
  for (std::size_t end; (end = raw.find("\r\n", at)) != at; at = end + 2) {
    // The name is everything up to the first colon on the line.
    std::string name = raw.substr(at, raw.find(':', at) - at);
    if (name != "Content-Length") names.push_back(name);
  }
  return names;
}

// Records the requests and answers them with `answer`.
struct Recorder {
  // Guards `requests`: the server handler appends to it while the test thread reads it through
  // last().
  std::mutex mu;
  std::vector<std::string> requests;
  // Set by each test before it sends a request, and may be replaced between calls.
  std::function<std::string(const std::string&)> answer;
  // Declared last, so mu, requests and answer are built before the handler can use them.
  testing::LoopbackServer server{[this](const std::string& r) {
    {
      std::lock_guard lock(mu);
      requests.push_back(r);
    }
    // Called outside the lock, so a slow answer does not block last().
    return answer(r);
  }};
  std::shared_ptr<StsClient> client() {
    // A fresh HttpClient and StsClient per call, aimed at the loopback server and signing for
    // eu-west-1, as the Authorization regex expects.
    return std::make_shared<StsClient>(std::make_shared<HttpClient>(),
                                       StsEndpoint{server.url(), "eu-west-1"});
  }
  std::string last() {
    std::lock_guard lock(mu);
    // Empty string before any request has arrived.
    return requests.empty() ? "" : requests.back();
  }
};

TEST(StsTest, AssumeRoleIsSignedAndReadsTheCredentials) {
  Recorder sts;
  sts.answer = [](const std::string&) {
    return reply(200, credentials_xml("AssumeRole", "ASIAROLE"));
  };
  // "ext/1" and "my session" test form_encode: "/" becomes %2F and the blank becomes %20.
  AssumeRoleRequest request{"arn:aws:iam::123456789012:role/demo", "my session", "ext/1",
                            std::chrono::seconds(3600)};
  auto creds = sts.client()->assume_role(bg(), {"AKIDSRC", "SRCSECRET", "SRCTOKEN", {}}, request);
  ASSERT_TRUE(creds) << creds.error()->text();
  EXPECT_EQ(creds->access_key_id, "ASIAROLE");
  EXPECT_EQ(creds->secret_access_key, "ROLESECRET");
  EXPECT_EQ(creds->session_token, "ROLETOKEN");
  ASSERT_TRUE(creds->expires);
  // The reply's Expiration, read as UTC, in seconds since the epoch.
  EXPECT_EQ(std::chrono::system_clock::to_time_t(*creds->expires), 1935817689);

  std::string raw = sts.last();
  EXPECT_THAT(raw, StartsWith("POST / HTTP/1.1\r\n"));
  EXPECT_EQ(body_of(raw),
            "Action=AssumeRole&DurationSeconds=3600&ExternalId=ext%2F1&RoleArn=arn%3Aaws%3Aiam%3A%"
            "3A123456789012%3Arole%2Fdemo&RoleSessionName=my%20session&Version=2011-06-15");
  EXPECT_EQ(header_of(raw, "Content-Type"), "application/x-www-form-urlencoded; charset=utf-8");
  // The source session token travels as a header. The next check shows the secret key itself never
  // appears in the request.
  EXPECT_EQ(header_of(raw, "X-Amz-Security-Token"), "SRCTOKEN");
  EXPECT_THAT(header_of(raw, "Authorization"),
              MatchesRegex("AWS4-HMAC-SHA256 Credential=AKIDSRC/[0-9]{8}/eu-west-1/sts/"
                           "aws4_request, SignedHeaders=.*, Signature=[0-9a-f]{64}"));
  EXPECT_THAT(raw, Not(HasSubstr("SRCSECRET")));
}

// 2015-08-30T12:36:00Z.
std::chrono::system_clock::time_point fixed_clock() {
  return std::chrono::system_clock::from_time_t(1440938160);
}

TEST(StsTest, SignedWithTheClientsClockAndUnsignedWithoutSignatureHeaders) {
  Recorder sts;
  sts.answer = [](const std::string& raw) {
    return reply(200, credentials_xml(raw.find("WebIdentity") != std::string::npos
                                          ? "AssumeRoleWithWebIdentity"
                                          : "AssumeRole",
                                      "ASIAROLE"));
  };
  // A fixed clock makes X-Amz-Date and the credential scope predictable. It is reset right after
  // the call so the later unsigned call uses the real clock.
  clock::set_for_testing(fixed_clock);
  auto signed_call =
      sts.client()->assume_role(bg(), {"AKIDSRC", "S", "SRCTOKEN", {}}, {"arn:r", "s", "", {}});
  clock::set_for_testing(nullptr);
  ASSERT_TRUE(signed_call) << signed_call.error()->text();
  std::string raw = sts.last();
  // Header order as sent, with Content-Length removed by header_names.
  EXPECT_EQ(header_names(raw), (std::vector<std::string>{"Host", "Content-Type", "X-Amz-Date",
                                                         "X-Amz-Security-Token", "Authorization"}));
  EXPECT_EQ(header_of(raw, "X-Amz-Date"), "20150830T123600Z");
  EXPECT_THAT(header_of(raw, "Authorization"),
              StartsWith("AWS4-HMAC-SHA256 Credential=AKIDSRC/20150830/eu-west-1/sts/aws4_request, "
                         "SignedHeaders=content-type;host;x-amz-date;x-amz-security-token, "));

  // The unsigned action sends only Host and Content-Type: no X-Amz-Date, token or Authorization.
  ASSERT_TRUE(sts.client()->assume_role_with_web_identity(bg(), "arn:r", "s", "tok"));
  EXPECT_EQ(header_names(sts.last()), (std::vector<std::string>{"Host", "Content-Type"}));
}

TEST(StsTest, ServiceErrorsAndUnreadableReplies) {
  Recorder sts;
  sts.answer = [](const std::string&) {
    // No request-id header is sent, so the id in the error text comes from the body's RequestId.
    return reply(403,
                 "<ErrorResponse><Error><Type>Sender</Type><Code>AccessDenied</Code><Message>not "
                 "allowed</Message></Error><RequestId>req-9</RequestId></ErrorResponse>");
  };
  auto r = sts.client()->assume_role(bg(), {"A", "S", "", {}}, {"arn:r", "s", "", {}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error()->text(), "AccessDenied: not allowed\n\tstatus code: 403, request id: req-9");

  sts.answer = [](const std::string&) {
    // The body is not XML, and the request id h-1 comes from the X-Amzn-RequestId header.
    return reply(500, "<html>oops", "X-Amzn-RequestId: h-1\r\n");
  };
  r = sts.client()->assume_role(bg(), {"A", "S", "", {}}, {"arn:r", "s", "", {}});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error()->text(),
              StartsWith("SerializationError: failed to unmarshal error message\n\tstatus code: "
                         "500, request id: h-1\ncaused by: "));

  // Status 200, but the root element is not AssumeRoleResponse.
  sts.answer = [](const std::string&) { return reply(200, "<Other/>"); };
  r = sts.client()->assume_role(bg(), {"A", "S", "", {}}, {"arn:r", "s", "", {}});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error()->text(), StartsWith("SerializationError: failed decoding Query response"));
}

TEST(StsTest, NoReplyIsARequestError) {
  // Nothing is expected to listen on loopback port 1, so the send fails before any reply.
  StsClient client(std::make_shared<HttpClient>(), {"http://127.0.0.1:1/", "us-east-1"});
  auto r = client.assume_role_with_web_identity(bg(), "arn:r", "s", "tok");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error()->text(), StartsWith("RequestError: send request failed\ncaused by: "));
}

TEST(StsTest, WebIdentityReadsTheTokenFileAtEachFetchUnsigned) {
  Recorder sts;
  sts.answer = [](const std::string&) {
    return reply(200, credentials_xml("AssumeRoleWithWebIdentity", "ASIAWEB"));
  };
  std::string token_file = ::testing::TempDir() + "/web_token";
  std::ofstream(token_file) << "first.token";
  // The empty session name makes the provider generate one; the body check accepts any 19 digits.
  WebIdentityProvider provider(sts.client(), "arn:aws:iam::1:role/web", "", token_file);
  auto creds = provider.retrieve(bg());
  ASSERT_TRUE(creds) << creds.error()->text();
  EXPECT_EQ(creds->access_key_id, "ASIAWEB");
  std::string raw = sts.last();
  EXPECT_EQ(header_of(raw, "Authorization"), "");
  EXPECT_THAT(body_of(raw),
              MatchesRegex("Action=AssumeRoleWithWebIdentity&RoleArn=arn%3Aaws%3Aiam%3A%3A1%3Arole%"
                           "2Fweb&RoleSessionName=[0-9]{19}&Version=2011-06-15&WebIdentityToken="
                           "first.token"));

  // The file is rewritten between fetches; the next body shows it is read again.
  std::ofstream(token_file) << "second.token";
  ASSERT_TRUE(provider.retrieve(bg()));
  EXPECT_THAT(body_of(sts.last()), HasSubstr("WebIdentityToken=second.token"));

  sts.answer = [](const std::string&) {
    return reply(400,
                 "<ErrorResponse><Error><Code>InvalidIdentityToken</Code><Message>bad token"
                 "</Message></Error><RequestId>q</RequestId></ErrorResponse>");
  };
  auto err = provider.retrieve(bg());
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error()->text(),
            "WebIdentityErr: failed to retrieve credentials\ncaused by: InvalidIdentityToken: bad "
            "token\n\tstatus code: 400, request id: q");
  // The token in use is kept out of the error text.
  EXPECT_THAT(err.error()->text(), Not(HasSubstr("second.token")));

  // With the file gone, retrieve fails on reading it, and the error quotes the path.
  std::remove(token_file.c_str());
  err = provider.retrieve(bg());
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error()->text(), "WebIdentityErr: unable to read file at " + token_file +
                                     "\ncaused by: open " + token_file +
                                     ": No such file or directory");
}

TEST(StsTest, AssumeRoleProviderSignsWithItsSourceAndPassesItsFailureOn) {
  Recorder sts;
  sts.answer = [](const std::string&) {
    return reply(200, credentials_xml("AssumeRole", "ASIAROLE"));
  };
  auto source = std::make_shared<StaticCredentialsProvider>(Credentials{"AKIDSRC", "S", "", {}});
  // The source's key id must sign the request, and the empty session name gets a generated
  // 19-digit one.
  AssumeRoleProvider provider(sts.client(), source, {"arn:r", "", "", std::chrono::seconds(900)});
  ASSERT_TRUE(provider.retrieve(bg()));
  EXPECT_THAT(header_of(sts.last(), "Authorization"), HasSubstr("Credential=AKIDSRC/"));
  EXPECT_THAT(body_of(sts.last()), MatchesRegex(".*&RoleSessionName=[0-9]{19}&.*"));

  auto empty = std::make_shared<StaticCredentialsProvider>(Credentials{});
  AssumeRoleProvider failing(sts.client(), empty, {"arn:r", "", "", std::chrono::seconds(900)});
  auto err = failing.retrieve(bg());
  ASSERT_FALSE(err);
  // The source's error comes back as is, without extra wrapping.
  EXPECT_EQ(err.error()->text(), "EmptyStaticCreds: static credentials are empty");
}

}  // namespace
}  // namespace aws
