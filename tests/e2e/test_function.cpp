// A function with a handler of the tests' own, served by the runtime exactly
// as bootstrap serves the real one: for the runtime's process-level tests.
//
// The event {"action": ..., "depth": n, "text": ..., "sleepMs": n}:
//   "fault"  recurses n levels, then throws std::runtime_error(text);
//   "error"  returns an error whose text is `text`;
//   "sleep"  waits sleepMs (or until the invocation's deadline), then answers
//            like "echo";
//   else     answers status 200 with the event written back as the body.
// Each call of the handler logs "handler called".
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>

#include "json/record.h"
#include "json/writer.h"
#include "lambda/runtime.h"
#include "log/log.h"

namespace {

struct TestEvent {
  std::string action;
  std::int64_t depth = 0;
  std::string text;
  std::int64_t sleepMs = 0;
  static constexpr std::string_view type_name = "TestEvent";
  static constexpr auto fields = std::tuple{
      json::field("action", &TestEvent::action), json::field("depth", &TestEvent::depth),
      json::field("text", &TestEvent::text), json::field("sleepMs", &TestEvent::sleepMs)};
};

struct TestResponse {
  std::int64_t statusCode = 0;
  std::optional<json::StringMap> headers;
  std::string body;
  bool isBase64Encoded = false;
  static constexpr std::string_view type_name = "TestResponse";
  static constexpr auto fields = std::tuple{
      json::field("statusCode", &TestResponse::statusCode),
      json::field("headers", &TestResponse::headers), json::field("body", &TestResponse::body),
      json::field("isBase64Encoded", &TestResponse::isBase64Encoded, json::omit_empty)};
};

class TestError : public core::Error {
 public:
  explicit TestError(std::string text) : text_(std::move(text)) {}
  std::string text() const override { return text_; }

 private:
  std::string text_;
};

// One real frame per level: neither inlined nor turned into a loop.
__attribute__((noinline, noipa)) int fault_at(std::int64_t depth, const std::string& text) {
  volatile std::int64_t level = depth;
  if (level > 0) return fault_at(level - 1, text) + static_cast<int>(level);
  throw std::runtime_error(text);
}

std::pair<TestResponse, core::ErrorPtr> handler(const std::shared_ptr<core::Context>& ctx,
                                                const std::optional<TestEvent>& event) {
  logger::print("handler called");
  if (event && event->action == "fault") fault_at(event->depth, event->text);
  if (event && event->action == "error") return {{}, std::make_shared<TestError>(event->text)};
  if (event && event->action == "sleep") {
    ctx->sleep_for(std::chrono::milliseconds(event->sleepMs));  // gives the thread to others
  }
  std::string body = event ? json::write(*event).value_or("") : "null";
  return {{200, std::nullopt, body, false}, nullptr};
}

}  // namespace

int main() { lambda::start(handler); }
