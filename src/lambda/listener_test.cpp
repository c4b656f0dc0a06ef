// The loopback listener in this process, against clients of the same HTTP
// library.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "lambda/base64.h"
#include "lambda/transport.h"

namespace lambda {
namespace {

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;

struct Event {
  std::string text;
  std::int64_t wait = 0;  // wait until this many invocations run at once
  static constexpr std::string_view type_name = "Event";
  static constexpr auto fields =
      std::tuple{json::field("text", &Event::text), json::field("wait", &Event::wait)};
};
struct Response {
  std::string body;
  static constexpr std::string_view type_name = "Response";
  static constexpr auto fields = std::tuple{json::field("body", &Response::body)};
};

std::mutex mu;
std::condition_variable cv;
int running = 0;
int most_running = 0;

std::pair<Response, core::ErrorPtr> handler(const std::shared_ptr<core::Context>&,
                                            const std::optional<Event>& event) {
  if (event && event->wait > 0) {
    std::unique_lock lock(mu);
    most_running = std::max(most_running, ++running);
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return running >= event->wait; });
    lock.unlock();
  }
  return {{event ? event->text : "null"}, nullptr};
}

// The listener runs for the rest of the test process.
unsigned short listener_port() {
  static unsigned short port = [] {
    net::io_context io;
    tcp::acceptor probe(io, tcp::endpoint(net::ip::address_v4::loopback(), 0));
    unsigned short p = probe.local_endpoint().port();
    probe.close();
    std::thread([p] {
      static Invoker invoker = make_invoker(handler);
      run_listener(invoker, std::to_string(p));
    }).detach();
    return p;
  }();
  return port;
}

struct Reply {
  unsigned status = 0;
  std::string function_error;
  std::string body;
};

class Client {
 public:
  Client() : socket_(io_) {
    boost::system::error_code ec;
    for (int i = 0; i < 500; ++i) {
      socket_.connect(tcp::endpoint(net::ip::address_v4::loopback(), listener_port()), ec);
      if (!ec) return;
      socket_ = tcp::socket(io_);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw std::runtime_error("listener not up: " + ec.message());
  }
  Reply post(const std::string& target, const std::string& body,
             const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    http::request<http::string_body> req{http::verb::post, target, 11};
    req.set(http::field::host, "127.0.0.1");
    for (const auto& [k, v] : headers) req.set(k, v);
    req.body() = body;
    req.prepare_payload();
    http::write(socket_, req);
    http::response<http::string_body> res;
    http::read(socket_, buffer_, res);
    auto it = res.find("X-Amz-Function-Error");
    return {res.result_int(), it == res.end() ? "" : std::string(it->value()), res.body()};
  }

 private:
  net::io_context io_;
  tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

const std::string kInvoke = "/2015-03-31/functions/fn/invocations";

TEST(Listener, AnswersInTheShapeOfTheInvokeApi) {
  Client c;  // one kept-alive connection for all
  Reply r = c.post(kInvoke, R"({"text":"a"})");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.function_error, "");
  EXPECT_EQ(r.body, R"({"body":"a"})");

  r = c.post(kInvoke + "?Qualifier=x", "[1]");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.function_error, "Unhandled");
  EXPECT_EQ(
      r.body,
      R"({"errorMessage":"json: cannot unmarshal array into value of type Event","errorType":"WrongKindError","stackTrace":[]})");

  // The client context travels as base64.
  r = c.post(kInvoke, "null", {{"X-Amz-Client-Context", "WzFd"}});  // [1]
  EXPECT_EQ(r.function_error, "Unhandled");
  EXPECT_EQ(
      r.body,
      R"({"errorMessage":"json: cannot unmarshal array into value of type ClientContext","errorType":"WrongKindError","stackTrace":[]})");
  r = c.post(kInvoke, "null", {{"X-Amz-Client-Context", "e30="}});  // {}
  EXPECT_EQ(r.body, R"({"body":"null"})");
  r = c.post(kInvoke, "null", {{"X-Amz-Client-Context", "not base64!"}});
  EXPECT_EQ(r.status, 400u);

  r = c.post(kInvoke, "null", {{"Lambda-Runtime-Deadline-Ms", "soon"}});
  EXPECT_EQ(r.status, 400u);
  r = c.post("/2015-03-31/functions/fn/other", "null");
  EXPECT_EQ(r.status, 404u);

  // The largest payload is taken; one byte more is refused.
  std::string big = R"({"text":")" + std::string(6 * 1024 * 1024 - 11, 'x') + R"("})";
  ASSERT_EQ(big.size(), 6u * 1024 * 1024);
  r = c.post(kInvoke, big);
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.function_error, "");
  r = c.post(kInvoke, big + " ");
  EXPECT_EQ(r.status, 413u);
  EXPECT_EQ(
      r.body,
      R"({"Type":"User","message":"Request must be smaller than 6291456 bytes for the InvokeFunction operation"})");
}

TEST(Listener, ContinuesWhenTheClientAsksBeforeSendingTheBody) {
  net::io_context io;
  tcp::socket socket(io);
  Client warm_up;  // the listener is up
  socket.connect(tcp::endpoint(net::ip::address_v4::loopback(), listener_port()));
  std::string body = R"({"text":"later"})";
  net::write(socket, net::buffer("POST " + kInvoke +
                                 " HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                                 "Content-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n"));
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(socket, buffer, res);
  EXPECT_EQ(res.result(), http::status::continue_);
  net::write(socket, net::buffer(body));
  http::response<http::string_body> answer;
  http::read(socket, buffer, answer);
  EXPECT_EQ(answer.result_int(), 200u);
  EXPECT_EQ(answer.body(), R"({"body":"later"})");
}

TEST(Listener, ConcurrentInvocationsRunAtOnceAndEachGetsItsOwnAnswer) {
  constexpr int kInvocations = 200;
  std::vector<std::thread> clients;
  std::vector<std::string> answers(kInvocations);
  for (int i = 0; i < kInvocations; ++i) {
    clients.emplace_back([i, &answers] {
      Client c;
      std::string text = "invocation " + std::to_string(i);
      answers[i] = c.post(kInvoke, R"({"text":")" + text + R"(","wait":)" +
                                       std::to_string(kInvocations) + "}")
                       .body;
    });
  }
  for (auto& t : clients) t.join();
  for (int i = 0; i < kInvocations; ++i) {
    EXPECT_EQ(answers[i], R"({"body":"invocation )" + std::to_string(i) + R"("})");
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(most_running, kInvocations);  // no limit on how many run at once
}

}  // namespace
}  // namespace lambda
