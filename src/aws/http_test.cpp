#include "aws/http.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "aws/loopback_server_testing.h"

namespace aws {
namespace {

using namespace std::chrono_literals;

std::string ok(std::string body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

HttpRequest post(const std::string& url, std::string body) {
  HttpRequest request;
  request.method = "POST";
  request.url = *Url::parse(url);
  request.headers = {{"X-Test", "1"}};
  request.body = std::move(body);
  return request;
}

TEST(UrlTest, ParsesHostPortAndPath) {
  auto url = Url::parse("http://127.0.0.1:8080");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->host, "127.0.0.1");
  EXPECT_EQ(url->port, "8080");
  EXPECT_EQ(url->path, "/");
  EXPECT_EQ(url->authority(), "127.0.0.1:8080");

  url = Url::parse("HTTPS://states.us-east-1.amazonaws.com/x?y=1");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->port, "443");
  EXPECT_EQ(url->authority(), "states.us-east-1.amazonaws.com");
  EXPECT_EQ(url->path, "/x?y=1");

  url = Url::parse("http://[::1]:9/");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->host, "::1");
  EXPECT_EQ(url->authority(), "[::1]:9");

  EXPECT_FALSE(Url::parse("ftp://x/"));
  EXPECT_FALSE(Url::parse("http://:80/"));
  EXPECT_FALSE(Url::parse("http://x:99999/"));
  EXPECT_FALSE(Url::parse("localhost:80"));
}

TEST(HttpClientTest, SendsRequestAndReusesConnection) {
  std::string seen;
  testing::LoopbackServer server([&](const std::string& request) {
    seen = request;
    return ok("hello");
  });
  HttpClient client;
  auto ctx = core::Context::background();
  for (int i = 0; i < 3; ++i) {
    auto reply = client.send(ctx, post(server.url(), "{}"));
    ASSERT_TRUE(reply) << reply.error()->text();
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "hello");
    EXPECT_EQ(reply->header("content-length"), "5");
  }
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(client.connections_opened(), 1u);
  EXPECT_NE(seen.find("POST / HTTP/1.1\r\n"), std::string::npos);
  EXPECT_NE(seen.find("Host: 127.0.0.1:" + std::to_string(server.port())), std::string::npos);
  EXPECT_NE(seen.find("Content-Length: 2\r\n"), std::string::npos);
  EXPECT_NE(seen.find("X-Test: 1\r\n"), std::string::npos);
}

TEST(HttpClientTest, ReplacesAConnectionThePeerClosed) {
  int served = 0;
  testing::LoopbackServer server([&](const std::string&) {
    ++served;
    return "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nConnection: close\r\n\r\nx";
  });
  HttpClient client;
  auto ctx = core::Context::background();
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(client.send(ctx, post(server.url(), "")));
  EXPECT_EQ(server.connections(), 2);
  EXPECT_EQ(served, 2);
}

TEST(HttpClientTest, ResendsOnceWhenAKeptConnectionWasClosed) {
  testing::LoopbackServer server([](const std::string&) { return ok("x"); });
  server.close_after_reply();
  HttpClient client;
  auto ctx = core::Context::background();
  for (int i = 0; i < 3; ++i) {
    auto reply = client.send(ctx, post(server.url(), "{}"));
    ASSERT_TRUE(reply) << reply.error()->text();
  }
  EXPECT_EQ(server.requests(), 3);
  EXPECT_EQ(server.connections(), 3);
}

TEST(HttpClientTest, RefusedConnectionIsADialError) {
  int port;
  {
    testing::LoopbackServer server([](const std::string&) { return std::string(); });
    port = server.port();
  }
  HttpClient client;
  auto url = "http://127.0.0.1:" + std::to_string(port) + "/";
  auto reply = client.send(core::Context::background(), post(url, ""));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error()->step(), HttpError::Step::Dial);
  EXPECT_EQ(reply.error()->text(), "Post \"" + url + "\": dial tcp 127.0.0.1:" +
                                       std::to_string(port) + ": connect: connection refused");
}

TEST(HttpClientTest, ClosedWithoutReplyIsNotANetworkError) {
  testing::LoopbackServer server([](const std::string&) { return std::string(); });
  HttpClient client;
  auto reply = client.send(core::Context::background(), post(server.url(), ""));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error()->step(), HttpError::Step::Read);
  EXPECT_FALSE(reply.error()->network());
  EXPECT_EQ(reply.error()->text(), "Post \"" + server.url() + "\": EOF");
}

TEST(HttpClientTest, DeadlineEndsAWaitForTheReply) {
  testing::LoopbackServer server([](const std::string&) {
    std::this_thread::sleep_for(500ms);
    return ok("late");
  });
  HttpClient client;
  auto ctx = core::Context::with_deadline(core::Context::background(),
                                          std::chrono::system_clock::now() + 50ms);
  auto start = std::chrono::steady_clock::now();
  auto reply = client.send(ctx, post(server.url(), ""));
  ASSERT_FALSE(reply);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 400ms);
  EXPECT_EQ(reply.error()->step(), HttpError::Step::Canceled);
  EXPECT_EQ(reply.error()->text(), "context deadline exceeded");
}

TEST(HttpClientTest, CancelEndsAWaitForTheReply) {
  testing::LoopbackServer server([](const std::string&) {
    std::this_thread::sleep_for(500ms);
    return ok("late");
  });
  HttpClient client;
  auto [ctx, cancel] = core::Context::with_cancel(core::Context::background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  auto reply = client.send(ctx, post(server.url(), ""));
  canceller.join();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error()->step(), HttpError::Step::Canceled);
  EXPECT_EQ(reply.error()->text(), "context canceled");
}

}  // namespace
}  // namespace aws
