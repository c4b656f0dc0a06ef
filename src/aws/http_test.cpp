#include "aws/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <thread>

#include "aws/certificate_testing.h"
#include "aws/loopback_server_testing.h"
#include "aws/standin_testing.h"
#include "core/loop.h"

namespace aws {
namespace {

using namespace std::chrono_literals;

std::string ok(std::string body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The HttpError of a failed send.
const HttpError& failure(const std::expected<HttpResponse, core::ErrorPtr>& reply) {
  return dynamic_cast<const HttpError&>(*reply.error());
}

// Runs `body` on each of `n` tasks, and waits for them all.
void on_tasks(int n, const std::function<void(int)>& body) {
  std::vector<std::promise<void>> done(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    core::loop::spawn([&, i] {
      body(i);
      done[static_cast<std::size_t>(i)].set_value();
    });
  }
  for (auto& d : done) d.get_future().wait();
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

TEST(UrlTest, UserInformationIsRefusedAndLeftOutOfTheText) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://user:PASSWORD@127.0.0.1:8080/creds",
       "user information is not supported in http://127.0.0.1:8080/creds"},
      {"https://AKID:PASS@WORD@states.example.com",
       "user information is not supported in https://states.example.com"},
      {"user:PASSWORD@127.0.0.1/creds", "missing scheme in 127.0.0.1/creds"},
  };
  for (const auto& [text, error] : cases) {
    auto url = Url::parse(text);
    ASSERT_FALSE(url) << text;
    EXPECT_EQ(url.error()->text(), error);
  }
}

TEST(HttpErrorTest, TextNamesTheMethodTheAddressAndTheFailedStep) {
  using Step = HttpError::Step;
  auto code = [](int e) { return std::error_code(e, std::system_category()); };
  const HttpError::Exchange v4{"POST", "http://127.0.0.1:9/", "127.0.0.1", "9"};
  const HttpError::Exchange v6{"GET", "http://[::1]:9/x", "::1", "9"};
  const HttpError::Exchange name{"PUT", "https://sfn.invalid/", "sfn.invalid", "443"};
  const std::pair<HttpError, const char*> cases[] = {
      {{Step::Dial, v4, code(ECONNREFUSED), ""},
       R"(Post "http://127.0.0.1:9/": dial tcp 127.0.0.1:9: connect: connection refused)"},
      {{Step::Dial, name, {}, "host not found (authoritative)"},
       R"(Put "https://sfn.invalid/": dial tcp sfn.invalid:443: lookup sfn.invalid: )"
       R"(host not found (authoritative))"},
      {{Step::Tls, name, {}, "certificate verify failed"},
       R"(Put "https://sfn.invalid/": tls: certificate verify failed)"},
      {{Step::Write, v6, code(EPIPE), ""},
       R"(Get "http://[::1]:9/x": write tcp [::1]:9: write: broken pipe)"},
      {{Step::Read, v4, code(ECONNRESET), ""},
       R"(Post "http://127.0.0.1:9/": read tcp 127.0.0.1:9: read: connection reset by peer)"},
      {{Step::Read, v4, {}, "EOF"}, R"(Post "http://127.0.0.1:9/": EOF)"},
      {{Step::Request, v4, {}, R"(invalid method "P\x0d")"},
       R"(Post "http://127.0.0.1:9/": invalid method "P\x0d")"},
      {HttpError::canceled("context deadline exceeded"), "context deadline exceeded"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.text(), text);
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
    // Closed before the next request is sent: a close that comes after the
    // request has arrived resets the connection instead, which is not resent.
    ASSERT_TRUE(server.wait_closed(i + 1));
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
  EXPECT_EQ(failure(reply).step(), HttpError::Step::Dial);
  EXPECT_EQ(reply.error()->text(), "Post \"" + url + "\": dial tcp 127.0.0.1:" +
                                       std::to_string(port) + ": connect: connection refused");
}

TEST(HttpClientTest, ClosedWithoutReplyIsNotANetworkError) {
  testing::LoopbackServer server([](const std::string&) { return std::string(); });
  HttpClient client;
  auto reply = client.send(core::Context::background(), post(server.url(), ""));
  ASSERT_FALSE(reply);
  EXPECT_EQ(failure(reply).step(), HttpError::Step::Read);
  EXPECT_FALSE(failure(reply).network());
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
  EXPECT_EQ(failure(reply).step(), HttpError::Step::Canceled);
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
  EXPECT_EQ(failure(reply).step(), HttpError::Step::Canceled);
  EXPECT_EQ(reply.error()->text(), "context canceled");
}

// A reply with `status`, `body`, and either Content-Length or chunks of 4 KiB.
std::string reply(int status, const std::string& body, bool chunked = false) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " Status\r\n";
  if (!chunked) return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  std::string out = head + "Transfer-Encoding: chunked\r\n\r\n";
  for (std::size_t at = 0; at < body.size(); at += 4096) {
    std::string chunk = body.substr(at, 4096);
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
    out += size + chunk + "\r\n";
  }
  return out + "0\r\n\r\n";
}

TEST(HttpReplyLimitsTest, CutsErrorBodiesAndRefusesLongerReplies) {
  constexpr std::size_t KiB = 1024, MiB = 1024 * KiB;
  struct Case {
    const char* name;
    std::string reply;
    ReplyLimits limits;
    int status;             // 0: the send fails with `error`
    std::size_t body_size;  // of the reply given back
    bool reused;            // the next send goes over the same connection
    std::string error;
  };
  const ReplyLimits defaults;
  ReplyLimits small;
  small.body_bytes = 10;
  small.error_body_bytes = 5;
  const std::string too_large = ": reply body larger than 1048576 bytes";
  const Case cases[] = {
      {"error body at its bound", reply(400, std::string(64 * KiB, 'e')), defaults, 400, 64 * KiB,
       true, ""},
      {"error body beyond its bound", reply(500, std::string(100 * KiB, 'e')), defaults, 500,
       64 * KiB, false, ""},
      {"chunked error body beyond its bound", reply(503, std::string(100 * KiB, 'e'), true),
       defaults, 503, 64 * KiB, false, ""},
      {"success body at its bound", reply(200, std::string(MiB, 's')), defaults, 200, MiB, true,
       ""},
      {"success body beyond its bound", reply(200, std::string(MiB + 1, 's')), defaults, 0, 0,
       false, too_large},
      {"chunked success body beyond its bound", reply(200, std::string(2 * MiB, 's'), true),
       defaults, 0, 0, false, too_large},
      {"success body to the end of the stream",
       "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(2 * MiB, 's'), defaults, 0, 0,
       false, too_large},
      {"headers beyond their bound",
       "HTTP/1.1 200 OK\r\nX-Big: " + std::string(9 * KiB, 'h') + "\r\nContent-Length: 0\r\n\r\n",
       defaults, 0, 0, false, ": header limit exceeded"},
      {"bounds of the request's own", reply(200, std::string(11, 's')), small, 0, 0, false,
       ": reply body larger than 10 bytes"},
      {"error bound of the request's own", reply(404, "not found"), small, 404, 5, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LoopbackServer server([&](const std::string&) { return c.reply; });
    HttpClient client;
    HttpRequest request = post(server.url(), "");
    request.limits = c.limits;
    auto first = client.send(core::Context::background(), request);
    if (c.status == 0) {
      ASSERT_FALSE(first);
      EXPECT_EQ(failure(first).step(), HttpError::Step::Read);
      EXPECT_EQ(first.error()->text(), "Post \"" + server.url() + "\"" + c.error);
      continue;
    }
    ASSERT_TRUE(first) << first.error()->text();
    EXPECT_EQ(first->status, c.status);
    EXPECT_EQ(first->body.size(), c.body_size);
    ASSERT_TRUE(client.send(core::Context::background(), request));
    EXPECT_EQ(server.connections(), c.reused ? 1 : 2);
  }
}

TEST(HttpRequestCheckTest, ControlBytesAreRefusedBeforeAnythingIsSent) {
  struct Case {
    const char* name;
    std::function<void(HttpRequest&)> change;
    std::string error;
  };
  const Case cases[] = {
      {"line feed in a header value",
       [](HttpRequest& r) {
         r.headers.emplace_back("X-Amz-Security-Token", "secret\r\nX-Evil: 1");
       },
       R"(invalid header field value for "X-Amz-Security-Token")"},
      {"DEL in a header value",
       [](HttpRequest& r) {
         r.headers.emplace_back("User-Agent", "agent/1.0 (linux; amd64) \x7f/x");
       },
       R"(invalid header field value for "User-Agent")"},
      {"tab in a header value",
       [](HttpRequest& r) { r.headers.emplace_back("Authorization", "AWS4\tsecret"); },
       R"(invalid header field value for "Authorization")"},
      {"carriage return in a header name",
       [](HttpRequest& r) { r.headers.emplace_back("X-A\rB", "1"); },
       R"(invalid header field name "X-A\x0dB")"},
      {"line feed in the path", [](HttpRequest& r) { r.url.path = "/a\n"; },
       R"(invalid request path "/a\x0a")"},
      {"carriage return in the method", [](HttpRequest& r) { r.method = "POST\r"; },
       R"(invalid method "POST\x0d")"},
      {"line feed in the host", [](HttpRequest& r) { r.url.host += "\n"; },
       R"(invalid header field value for "Host")"},
  };
  testing::LoopbackServer server([](const std::string&) { return ok(""); });
  HttpClient client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest request = post(server.url(), "");
    c.change(request);
    auto result = client.send(core::Context::background(), request);
    ASSERT_FALSE(result);
    EXPECT_EQ(failure(result).step(), HttpError::Step::Request);
    EXPECT_FALSE(failure(result).network());
    const std::string text = result.error()->text();
    EXPECT_EQ(text.substr(text.find("\": ") + 3), c.error);
    EXPECT_EQ(text.find("secret"), std::string::npos);
  }
  EXPECT_EQ(server.connections(), 0);
  EXPECT_EQ(client.connections_opened(), 0u);
}

TEST(HttpInterimReplyTest, InterimRepliesArePassedOverForTheFinalOne) {
  const std::pair<const char*, std::string> cases[] = {
      {"continue", "HTTP/1.1 100 Continue\r\n\r\n" + ok("final")},
      {"two interim replies with headers",
       "HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\n"
       "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n" +
           ok("final")},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    testing::LoopbackServer server([&](const std::string&) { return bytes; });
    HttpClient client;
    for (int i = 0; i < 2; ++i) {
      auto result = client.send(core::Context::background(), post(server.url(), "{}"));
      ASSERT_TRUE(result) << result.error()->text();
      EXPECT_EQ(result->status, 200);
      EXPECT_EQ(result->body, "final");
      EXPECT_EQ(result->header("X-Interim"), "");
    }
    EXPECT_EQ(server.connections(), 1);
  }
}

TEST(HttpClientTest, DeadlineEndsAReplyThatKeepsComing) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::thread server([listener] {
    int c = ::accept(listener, nullptr, nullptr);
    char request[4096];
    if (::read(c, request, sizeof request) <= 0) return;
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100000000000\r\n\r\n";
    const std::string chunk(64 * 1024, 'x');
    ::send(c, head.data(), head.size(), MSG_NOSIGNAL);
    while (::send(c, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
    }
    ::close(c);
  });
  HttpClient client;
  HttpRequest request = post("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/", "");
  request.limits.body_bytes = std::size_t{1} << 40;
  auto ctx = core::Context::with_deadline(core::Context::background(),
                                          std::chrono::system_clock::now() + 100ms);
  auto result = client.send(ctx, request);
  ::close(listener);
  server.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(failure(result).step(), HttpError::Step::Canceled);
  EXPECT_EQ(result.error()->text(), "context deadline exceeded");
}

using testing::TestCertificate;

TEST(HttpTlsTest, HostIsCheckedAgainstTheSubjectAltNameOnly) {
  struct Case {
    const char* name;
    std::string alt_names;  // empty: none, the common name alone says localhost
    std::string host;
    bool trusted;
  };
  const Case cases[] = {
      {"name in the subjectAltName", "DNS:localhost", "localhost", true},
      {"address in the subjectAltName", "IP:127.0.0.1", "127.0.0.1", true},
      {"name in the common name only", "", "localhost", false},
      {"another name in the subjectAltName", "DNS:example.com", "localhost", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestCertificate certificate(c.alt_names);
    testing::SfnStandin standin({"--tls-cert", certificate.cert, "--tls-key", certificate.key});
    HttpClient client(HttpOptions{certificate.pem});
    HttpRequest request;
    request.url = *Url::parse(standin.url("https", c.host) + "/_standin/stats");
    auto result = client.send(core::Context::background(), request);
    if (c.trusted) {
      ASSERT_TRUE(result) << result.error()->text();
      EXPECT_EQ(result->status, 200);
      // The same from a task, over the kept connection.
      on_tasks(1, [&](int) { result = client.send(core::Context::background(), request); });
      ASSERT_TRUE(result) << result.error()->text();
      EXPECT_EQ(client.connections_opened(), 1u);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(failure(result).step(), HttpError::Step::Tls);
      EXPECT_EQ(result.error()->text(),
                "Get \"" + request.url.text() + "\": tls: certificate verify failed");
    }
  }
}

TEST(HttpLoopTest, SendsOnTasksLetOtherTasksRunWhileTheyWait) {
  // Every reply waits until all the requests have arrived, which they only
  // can when a waiting send gives its thread to the other tasks.
  constexpr int kSends = 12;  // within the server's listen backlog
  std::mutex mu;
  std::condition_variable arrived;
  int requests = 0;
  testing::LoopbackServer server([&](const std::string&) {
    std::unique_lock lock(mu);
    ++requests;
    arrived.notify_all();
    arrived.wait_for(lock, 10s, [&] { return requests >= kSends; });
    return requests >= kSends ? ok("all") : std::string();
  });
  HttpClient client;
  std::atomic<int> answered{0};
  on_tasks(kSends, [&](int) {
    auto reply = client.send(core::Context::background(), post(server.url(), ""));
    if (reply && reply->body == "all") ++answered;
  });
  EXPECT_EQ(answered, kSends);
}

TEST(HttpPoolTest, OpensNoMoreConnectionsPerHostThanItsBound) {
  testing::LoopbackServer server([](const std::string&) {
    std::this_thread::sleep_for(20ms);
    return ok("x");
  });
  HttpOptions options;
  options.max_connections_per_host = 2;
  HttpClient client(options);
  std::atomic<int> answered{0};
  on_tasks(8, [&](int) {
    if (client.send(core::Context::background(), post(server.url(), ""))) ++answered;
  });
  EXPECT_EQ(answered, 8);
  EXPECT_EQ(server.connections(), 2);
}

TEST(HttpPoolTest, WaitForAFreeConnectionEndsWithTheContext) {
  std::promise<void> release;
  auto released = release.get_future().share();
  testing::LoopbackServer server([&](const std::string&) {
    released.wait();
    return ok("x");
  });
  HttpOptions options;
  options.max_connections_per_host = 1;
  HttpClient client(options);
  std::promise<bool> first;
  std::thread holder([&] {
    first.set_value(client.send(core::Context::background(), post(server.url(), "")).has_value());
  });
  while (server.requests() == 0) std::this_thread::sleep_for(1ms);
  auto ctx = core::Context::with_deadline(core::Context::background(),
                                          std::chrono::system_clock::now() + 50ms);
  auto second = client.send(ctx, post(server.url(), ""));
  release.set_value();
  holder.join();
  EXPECT_TRUE(first.get_future().get());
  ASSERT_FALSE(second);
  EXPECT_EQ(failure(second).step(), HttpError::Step::Canceled);
  EXPECT_EQ(second.error()->text(), "context deadline exceeded");
}

TEST(HttpPoolTest, ClosesIdleConnectionsAfterAWhile) {
  testing::LoopbackServer server([](const std::string&) { return ok("x"); });
  HttpOptions options;
  options.idle_timeout = 50ms;
  HttpClient client(options);
  ASSERT_TRUE(client.send(core::Context::background(), post(server.url(), "")));
  EXPECT_TRUE(server.wait_closed(1));
  ASSERT_TRUE(client.send(core::Context::background(), post(server.url(), "")));
  EXPECT_EQ(server.connections(), 2);
}

}  // namespace
}  // namespace aws
