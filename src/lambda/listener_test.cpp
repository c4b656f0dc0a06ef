// The loopback listener in this process, against clients of the same HTTP
// library.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "core/loop.h"
#include "lambda/base64.h"
#include "lambda/transport.h"

namespace lambda {
namespace {

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;

// A handler's input: `text` comes back in the answer, and a positive `wait` makes the handler
// block until that many invocations are running together, or until `holdMs` milliseconds have
// passed.
struct Event {
  std::string text;
  std::int64_t wait = 0;        // wait until this many invocations run at once,
  std::int64_t holdMs = 30000;  // for at most this long
  static constexpr std::string_view type_name = "Event";
  static constexpr auto fields =
      std::tuple{json::field("text", &Event::text), json::field("wait", &Event::wait),
                 json::field("holdMs", &Event::holdMs)};
};
// The handler's answer; it is written as the JSON object {"body": ...}, which the tests compare
// against.
struct Response {
  std::string body;
  static constexpr std::string_view type_name = "Response";
  static constexpr auto fields = std::tuple{json::field("body", &Response::body)};
};

// Shared by every listener in the test process. `running` counts handler entries that asked to
// wait, and `most_running` keeps the highest count seen; both are read and written only under
// `mu`.
std::mutex mu;
core::loop::Condition running_changed;  // handlers wait through the loop
int running = 0;
int most_running = 0;

// Waits only when the event asks to. It wakes on each notify, or when the `holdMs` deadline ends,
// and rechecks the count each time. An absent event (a "null" payload) answers with the text
// "null".
std::pair<Response, core::ErrorPtr> handler(const std::shared_ptr<core::Context>&,
                                            const std::optional<Event>& event) {
  if (event && event->wait > 0) {
    auto limit = core::Context::with_deadline(
        core::Context::background(),
        core::Context::Clock::now() + std::chrono::milliseconds(event->holdMs));
    std::unique_lock lock(mu);
    // Counts this invocation and wakes the others, so each waiter can see whether the target count
    // has been reached.
    most_running = std::max(most_running, ++running);
    running_changed.notify_all();
    while (running < event->wait && !limit->done()) running_changed.wait(lock, limit);
    lock.unlock();
  }
  return {{event ? event->text : "null"}, nullptr};
}

// Binds port 0 so the system picks a free loopback port. The port is freed again when the probe
// goes out of scope, which leaves it for the listener to bind.
unsigned short unused_port() {
  net::io_context io;
  tcp::acceptor probe(io, tcp::endpoint(net::ip::address_v4::loopback(), 0));
  return probe.local_endpoint().port();
}

// A listener that runs for the rest of the test process, closing connections
// that wait longer than `idle_timeout`.
unsigned short start_listener(std::chrono::milliseconds idle_timeout) {
  // The port is returned before the listener binds it; Client's constructor retries the connect
  // until the listener is up.
  unsigned short p = unused_port();
  std::thread([p, idle_timeout] {
    // Never destroyed: the listener serves until the process has ended.
    static const auto* invoker = new Invoker(make_invoker(handler));
    detail::run_listener(*invoker, std::to_string(p), idle_timeout);
  }).detach();
  return p;
}

unsigned short listener_port() {
  // One listener with a 60 s idle timeout, started on first use and shared by every test that
  // builds a Client without a port.
  static unsigned short port = start_listener(std::chrono::seconds(60));
  return port;
}

// `function_error` holds the X-Amz-Function-Error header, or stays empty when the answer has none.
struct Reply {
  unsigned status = 0;
  std::string function_error;
  std::string body;
};

class Client {
 public:
  // Tries 500 times, 10 ms apart (about five seconds), and replaces the socket after each failure.
  // The last error is reported when none succeeds.
  explicit Client(unsigned short port = listener_port()) : socket_(io_) {
    boost::system::error_code ec;
    for (int i = 0; i < 500; ++i) {
      socket_.connect(tcp::endpoint(net::ip::address_v4::loopback(), port), ec);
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
    // Sets Content-Length from the body.
    req.prepare_payload();
    http::write(socket_, req);
    http::response<http::string_body> res;
    // `buffer_` lives as long as the Client, so bytes read past one answer on a kept-alive
    // connection are kept for the next read.
    http::read(socket_, buffer_, res);
    auto it = res.find("X-Amz-Function-Error");
    return {res.result_int(), it == res.end() ? "" : std::string(it->value()), res.body()};
  }
  // True when the listener has closed the connection.
  bool closed() {
    char byte;
    boost::system::error_code ec;
    // Blocks until the listener either sends a byte or closes. For a connection that never sends
    // anything, it waits until the idle sweep closes it.
    socket_.read_some(net::buffer(&byte, 1), ec);
    return ec == net::error::eof || ec == net::error::connection_reset;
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

  // The query string is accepted. "[1]" cannot be read as an Event, so the error comes back with
  // status 200 and the Unhandled marker.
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
  // A header that is not valid base64 is refused by the listener itself with 400, before the
  // handler runs.
  r = c.post(kInvoke, "null", {{"X-Amz-Client-Context", "not base64!"}});
  EXPECT_EQ(r.status, 400u);

  r = c.post(kInvoke, "null", {{"Lambda-Runtime-Deadline-Ms", "soon"}});
  EXPECT_EQ(r.status, 400u);
  r = c.post("/2015-03-31/functions/fn/other", "null");
  EXPECT_EQ(r.status, 404u);

  // The largest payload is taken; one byte more is refused.
  std::string big = R"({"text":")" + std::string(6 * 1024 * 1024 - 11, 'x') + R"("})";
  // The wrapper adds 9 + 2 = 11 bytes, so the body is exactly 6291456 bytes. That equals the body
  // limit, so it is accepted; one more byte gets 413.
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
  // The raw socket below does not retry its connect, so a Client is built first to wait for the
  // listener.
  Client warm_up;  // the listener is up
  socket.connect(tcp::endpoint(net::ip::address_v4::loopback(), listener_port()));
  std::string body = R"({"text":"later"})";
  // Sends only the header. The listener must answer 100 Continue before the body is written.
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

// Each of the 200 clients has its own connection and asks to wait for 200 running handlers. The
// answers all arrive promptly only if every invocation runs at the same time; otherwise each one
// waits out its 30 s hold.
TEST(Listener, ConcurrentInvocationsRunAtOnceAndEachGetsItsOwnAnswer) {
  constexpr int kInvocations = 200;
  std::vector<std::thread> clients;
  std::vector<std::string> answers(kInvocations);
  for (int i = 0; i < kInvocations; ++i) {
    clients.emplace_back([i, &answers] {
      Client c;
      std::string text = "invocation " + std::to_string(i);
      // Each thread writes only its own slot, so the answers can be checked by index afterwards.
      answers[static_cast<std::size_t>(i)] =
          c.post(kInvoke,
                 R"({"text":")" + text + R"(","wait":)" + std::to_string(kInvocations) + "}")
              .body;
    });
  }
  for (auto& t : clients) t.join();
  for (int i = 0; i < kInvocations; ++i) {
    EXPECT_EQ(answers[static_cast<std::size_t>(i)],
              R"({"body":"invocation )" + std::to_string(i) + R"("})");
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(most_running, kInvocations);  // no limit on how many run at once
}

TEST(Listener, ClosesConnectionsThatWaitTooLongButNotBusyOnes) {
  // A listener of its own with a 300 ms idle timeout, which is swept every 25 ms (the timeout
  // divided by 12).
  const unsigned short port = start_listener(std::chrono::milliseconds(300));
  Client idle(port), used(port), busy(port);
  EXPECT_EQ(used.post(kInvoke, R"({"text":"a"})").body, R"({"body":"a"})");
  // Busy past the timeout: a handler that waits for other invocations that
  // never come, for three times the timeout.
  std::thread slow([&busy] {
    // The wait can never be reached, so the handler returns after its 900 ms hold. The connection
    // stays in the Invoking stage, which the sweep skips, so the answer still arrives.
    EXPECT_EQ(busy.post(kInvoke, R"({"text":"slow","wait":1000000,"holdMs":900})").body,
              R"({"body":"slow"})");
  });
  // One connection never sent a request and the other went idle after its answer; the sweep closes
  // both.
  EXPECT_TRUE(idle.closed());
  EXPECT_TRUE(used.closed());
  slow.join();
}

TEST(ListenerDeathTest, AcceptFailureOtherThanAShortageEndsTheProcess) {
  // The child re-runs the test binary, so its listener and descriptors are separate from those of
  // the parent's shared listener.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const unsigned short port = unused_port();
  EXPECT_EXIT(
      {
        std::thread([port] {
          static const auto* invoker = new Invoker(make_invoker(handler));
          run_listener(*invoker, std::to_string(port));
        }).detach();
        Client up(port);
        // Shutting the listening socket down makes accept fail with EINVAL.
        for (int fd = 0; fd < 1024; ++fd) {
          // Looks for the IPv4 socket that is bound to this port and is in the listening state.
          sockaddr_in address{};
          socklen_t size = sizeof address;
          int listening = 0;
          socklen_t int_size = sizeof listening;
          if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0 &&
              address.sin_family == AF_INET && ntohs(address.sin_port) == port &&
              getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &int_size) == 0 && listening) {
            shutdown(fd, SHUT_RD);
          }
        }
        std::this_thread::sleep_for(std::chrono::seconds(10));
      },
      ::testing::ExitedWithCode(1),
      "accept tcp 127\\.0\\.0\\.1:[0-9]+: Invalid argument\n.*accept should not have returned");
}

TEST(DeadlineHeader, IsAWholeNumberOfMillisecondsClampedToWhatTheClockHolds) {
  using Clock = core::Context::Clock;
  using std::chrono::milliseconds;
  struct Case {
    const char* text;
    std::optional<Clock::time_point> deadline;
  };
  // The largest and smallest whole numbers of milliseconds the clock can hold. Texts outside that
  // range are expected to clamp to these limits.
  const auto latest = Clock::time_point(std::chrono::floor<milliseconds>(Clock::duration::max()));
  const auto earliest = Clock::time_point(std::chrono::ceil<milliseconds>(Clock::duration::min()));
  // Text that is not plain decimal digits is expected to give no deadline. This includes an empty
  // string, a lone or leading sign other than '-', a leading space, a fraction, and trailing
  // letters.
  for (const auto& c : {
           Case{"1000", Clock::time_point(milliseconds(1000))},
           Case{"0", Clock::time_point()},
           Case{"-5", Clock::time_point(milliseconds(-5))},
           Case{"9223372036854", latest},
           Case{"9223372036855", latest},
           Case{"99999999999999999999999", latest},
           Case{"-9223372036855", earliest},
           Case{"", std::nullopt},
           Case{"-", std::nullopt},
           Case{"soon", std::nullopt},
           Case{"12a", std::nullopt},
           Case{" 12", std::nullopt},
           Case{"+12", std::nullopt},
           Case{"1.5", std::nullopt},
       }) {
    EXPECT_EQ(deadline_from_millis(c.text), c.deadline) << c.text;
  }
}

TEST(PercentEncoded, KeepsOnlyUnreservedBytes) {
  EXPECT_EQ(percent_encoded("8f1c7f3e-0b7a-4c1e-9d2a-1b2c3d4e5f60"),
            "8f1c7f3e-0b7a-4c1e-9d2a-1b2c3d4e5f60");
  // Only letters, digits and "-._~" stay as they are. Every other byte, including each byte of a
  // multi-byte character, becomes % followed by two upper-case hex digits.
  EXPECT_EQ(percent_encoded("a b/../c?d#e%f~_."), "a%20b%2F..%2Fc%3Fd%23e%25f~_.");
  EXPECT_EQ(percent_encoded("\r\n\xC3\xA9"), "%0D%0A%C3%A9");
}

TEST(NewRequestId, IsAVersion4UuidInLowerCaseHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = new_request_id();
    ASSERT_EQ(id.size(), 36u) << id;
    for (std::size_t k = 0; k < id.size(); ++k) {
      // Dashes sit at positions 8, 13, 18 and 23, and every other character is lower-case hex.
      const bool dash = k == 8 || k == 13 || k == 18 || k == 23;
      if (dash) {
        EXPECT_EQ(id[k], '-') << id;
      } else {
        EXPECT_TRUE((id[k] >= '0' && id[k] <= '9') || (id[k] >= 'a' && id[k] <= 'f')) << id;
      }
    }
    // Position 19 must be one of 8, 9, a or b.
    EXPECT_EQ(id[14], '4') << id;                                          // version 4
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;  // variant 1
    seen.insert(id);
  }
  // All 1000 ids are distinct.
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace lambda
