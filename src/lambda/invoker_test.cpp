/*
 * Drives make_invoker end to end with a test handler whose event chooses a plain response, a
 * base64 response, a returned error or a fault thrown at a chosen recursion depth. The tests check
 * the result JSON, how unreadable payload or client context fails before the handler runs, and the
 * context the handler sees and how it ends. They also check the fault answer's text, kind, exit
 * flag and frames, and that a FaultCapture belongs to the task that armed it. Further checks cover
 * the message and kind for each kind of thrown value, and error_body's JSON.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>

#include "core/loop.h"
#include "lambda/runtime.h"

namespace lambda {
namespace {

// The payload type. depth must be a JSON number; a string depth fails with WrongKindError before
// the handler runs.
struct Event {
  std::string action;
  std::int64_t depth = 0;
  std::string text;
  static constexpr std::string_view type_name = "Event";
  static constexpr auto fields =
      std::tuple{json::field("action", &Event::action), json::field("depth", &Event::depth),
                 json::field("text", &Event::text)};
};

// The result type. A headers member that is left empty writes null, and isBase64Encoded is left
// out of the result when false.
struct Response {
  std::int64_t statusCode = 0;
  std::optional<json::StringMap> headers;
  std::string body;
  bool isBase64Encoded = false;
  static constexpr std::string_view type_name = "Response";
  static constexpr auto fields =
      std::tuple{json::field("statusCode", &Response::statusCode),
                 json::field("headers", &Response::headers), json::field("body", &Response::body),
                 json::field("isBase64Encoded", &Response::isBase64Encoded, json::omit_empty)};
};

namespace errors {
class StartFailed : public core::Error {
 public:
  explicit StartFailed(std::string text) : text_(std::move(text)) {}
  std::string text() const override { return text_; }

 private:
  std::string text_;
};
}  // namespace errors

// Counts handler calls. Tests read it to prove whether the handler was reached, and SetUp resets
// it for each test.
std::atomic<int> calls{0};
// Keeps the last context the handler got, so a test can inspect it after the invoker has answered.
std::shared_ptr<core::Context> seen_context;

// noinline and noipa keep each level in its own frame, and the volatile copy plus adding level
// after the call stop it from becoming a loop or tail call. So depth 2 gives three fault_at
// frames, the innermost being the one that throws.
__attribute__((noinline, noipa)) int fault_at(std::int64_t depth, const std::string& text) {
  volatile std::int64_t level = depth;
  if (level > 0) return fault_at(level - 1, text) + static_cast<int>(level);
  throw std::runtime_error(text);
}

std::pair<Response, core::ErrorPtr> test_handler(const std::shared_ptr<core::Context>& ctx,
                                                 const std::optional<Event>& event) {
  ++calls;
  seen_context = ctx;
  // A null payload arrives as an empty optional, and the handler still answers.
  if (!event) return {{200, std::nullopt, "absent", false}, nullptr};
  // The response returned alongside an error is dropped, and the answer holds only the error.
  if (event->action == "error") {
    return {{200, std::nullopt, "dropped", true},
            std::make_shared<errors::StartFailed>(event->text)};
  }
  // fault_at always throws, so no later line runs for a fault action.
  if (event->action == "fault") fault_at(event->depth, event->text);
  // An empty map writes as {} rather than null, which the result test checks.
  if (event->action == "base64") return {{200, json::StringMap{}, event->text, true}, nullptr};
  return {{200, std::nullopt, event->text, false}, nullptr};
}

class InvokerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    calls = 0;
    seen_context.reset();
  }
  // Each call gets a fresh 30-second deadline. An empty client context stands for none sent.
  Answer invoke(std::string payload, std::string client_context = "") {
    Invocation inv;
    inv.request_id = "r1";
    inv.deadline = core::Context::Clock::now() + std::chrono::seconds(30);
    inv.payload = std::move(payload);
    inv.client_context = std::move(client_context);
    return invoker_(inv);
  }
  // One invoker serves every invocation in a test, so after a fault it must still answer the next
  // one.
  Invoker invoker_ = make_invoker(test_handler);
};

TEST_F(InvokerTest, ResultIsTheResponseAsJsonWithBase64FlagLeftOutWhenFalse) {
  Answer a = invoke(R"({"text":"a\"b\\c<"})");
  ASSERT_FALSE(a.error);
  EXPECT_EQ(*a.result, R"({"statusCode":200,"headers":null,"body":"a\"b\\c\u003c"})");
  a = invoke(R"({"action":"base64","text":"x"})");
  EXPECT_EQ(*a.result, R"({"statusCode":200,"headers":{},"body":"x","isBase64Encoded":true})");
}

TEST_F(InvokerTest, NullPayloadReachesHandlerAsAbsentEvent) {
  // Whitespace around null is accepted, and the handler still runs once.
  Answer a = invoke(" null ");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(*a.result, R"({"statusCode":200,"headers":null,"body":"absent"})");
}

TEST_F(InvokerTest, ReturnedErrorGivesItsTextAndKindAndDropsTheResponse) {
  // The text passes through verbatim, newline and tab included. The kind is StartFailed, the
  // type's name without namespaces.
  Answer a =
      invoke(R"({"action":"error","text":"Code: message\n\tstatus code: 500, request id: "})");
  EXPECT_FALSE(a.result);
  ASSERT_TRUE(a.error);
  EXPECT_EQ(a.error->message, "Code: message\n\tstatus code: 500, request id: ");
  EXPECT_EQ(a.error->type, "StartFailed");
  EXPECT_TRUE(a.error->stack_trace.empty());
  EXPECT_FALSE(a.error->should_exit);
  // An empty error text stays an empty message.
  a = invoke(R"({"action":"error","text":""})");
  EXPECT_EQ(a.error->message, "");
}

TEST_F(InvokerTest, UnreadableInputFailsWithoutCallingHandler) {
  struct Case {
    const char* client_context;
    const char* payload;
    const char* message;
    const char* type;
  };
  // Every case must fail before the handler runs, with the reader's message and kind. None is a
  // fault, so none carries frames or the exit flag.
  for (const auto& c : {
           Case{"", "", "unexpected end of JSON input", "SyntaxError"},
           Case{"", "[]", "json: cannot unmarshal array into value of type Event",
                "WrongKindError"},
           Case{"", R"({"depth":"1"})",
                "json: cannot unmarshal string into field Event.depth of type std::int64_t",
                "WrongKindError"},
           Case{"[1]", "null", "json: cannot unmarshal array into value of type ClientContext",
                "WrongKindError"},
           Case{"{", "null", "unexpected end of JSON input", "SyntaxError"},
           Case{R"({"Client":"x"})", "null",
                "json: cannot unmarshal string into field ClientContext.Client of type "
                "ClientApplication",
                "WrongKindError"},
           Case{R"({"custom":{"k":1}})", "null",
                "json: cannot unmarshal number into field ClientContext.custom of type "
                "std::string",
                "WrongKindError"},
           // The client context is read first: its failure wins.
           Case{"5", "{", "json: cannot unmarshal number into value of type ClientContext",
                "WrongKindError"},
       }) {
    // calls is reset per case, since SetUp runs only once for the whole loop.
    calls = 0;
    Answer a = invoke(c.payload, c.client_context);
    EXPECT_EQ(calls, 0) << c.payload;
    ASSERT_TRUE(a.error) << c.payload;
    EXPECT_FALSE(a.result);
    EXPECT_EQ(a.error->message, c.message);
    EXPECT_EQ(a.error->type, c.type);
    EXPECT_TRUE(a.error->stack_trace.empty());
    EXPECT_FALSE(a.error->should_exit);
  }
}

TEST_F(InvokerTest, ClientContextThatCanBeReadIsAccepted) {
  // A readable client context is accepted even with unknown keys or null members, including a null
  // Client.
  for (const char* cc :
       {"null", R"({"other":[1,{"x":2}]})",
        R"({"Client":{"installation_id":"i","app_title":"t"},"env":{"a":"b"},"custom":null})",
        R"({"Client":null,"env":null})"}) {
    Answer a = invoke("null", cc);
    EXPECT_FALSE(a.error) << cc;
  }
  // Four accepted contexts mean four handler calls.
  EXPECT_EQ(calls, 4);
}

TEST_F(InvokerTest, ContextEndsAtTheDeadlineAndOnceAnswered) {
  Invocation inv;
  inv.deadline = core::Context::Clock::now() + std::chrono::hours(1);
  inv.payload = "null";
  inv.request_id = "req-1";
  inv.invoked_function_arn = "arn:aws:lambda:us-east-1:1:function:f";
  inv.trace_id = "Root=1-2-3";
  // Once invoker_ returns, the context is done and ends with context canceled, since the answer
  // has been given.
  invoker_(inv);
  ASSERT_TRUE(seen_context);
  EXPECT_EQ(seen_context->deadline(), inv.deadline);
  ASSERT_TRUE(seen_context->invocation());
  EXPECT_EQ(seen_context->invocation()->request_id, "req-1");
  EXPECT_EQ(seen_context->invocation()->invoked_function_arn, inv.invoked_function_arn);
  EXPECT_EQ(seen_context->invocation()->trace_id, "Root=1-2-3");
  EXPECT_TRUE(seen_context->done());
  EXPECT_EQ(seen_context->err(), "context canceled");

  // A deadline already past still reaches the handler, whose context then ends with context
  // deadline exceeded.
  inv.deadline = core::Context::Clock::now() - std::chrono::seconds(1);
  invoker_(inv);
  EXPECT_EQ(calls, 2);  // a passed deadline still reaches the handler
  EXPECT_EQ(seen_context->err(), "context deadline exceeded");
}

TEST_F(InvokerTest, FaultGivesItsTextKindStackAndExitFlag) {
  Answer a = invoke(R"({"action":"fault","depth":2,"text":"boom"})");
  ASSERT_TRUE(a.error);
  EXPECT_FALSE(a.result);
  EXPECT_EQ(a.error->message, "boom");
  EXPECT_EQ(a.error->type, "runtime_error");
  EXPECT_TRUE(a.error->should_exit);
  const auto& st = a.error->stack_trace;
  // At least six frames: the capturing step, three fault_at levels, test_handler, and the frames
  // that called it.
  ASSERT_GE(st.size(), 6u);
  // Innermost first: the capturing step, the throwing code, its callers.
  EXPECT_EQ(st[0].label, "__wrap___cxa_throw");
  EXPECT_EQ(st[0].path, "lambda/fault_trace.cpp");
  for (std::size_t i = 1; i <= 3; ++i) {
    EXPECT_EQ(st[i].label, "fault_at") << i;
    EXPECT_EQ(st[i].path, "lambda/invoker_test.cpp");
    EXPECT_GT(st[i].line, 0);
  }
  EXPECT_EQ(st[4].label, "test_handler");
  // The runtime goes on serving.
  Answer next = invoke(R"({"text":"ok"})");
  EXPECT_EQ(*next.result, R"({"statusCode":200,"headers":null,"body":"ok"})");
}

TEST_F(InvokerTest, DeepFaultKeepsTheInnermost32Frames) {
  Answer a = invoke(R"({"action":"fault","depth":100,"text":"deep"})");
  ASSERT_TRUE(a.error);
  // Depth 100 gives 101 fault_at frames plus the wrapper. Only the innermost 32 are kept: the
  // wrapper and 31 fault_at frames.
  ASSERT_EQ(a.error->stack_trace.size(), 32u);
  EXPECT_EQ(a.error->stack_trace[0].label, "__wrap___cxa_throw");
  for (std::size_t i = 1; i < 32; ++i) EXPECT_EQ(a.error->stack_trace[i].label, "fault_at");
}

// The first part shows that a throw on another loop task leaves the armed task's buffer untouched.
// The second shows that a fault on a task after a sleep still has its own throw's stack, whichever
// thread the task runs on.
TEST(FaultCapture, BelongsToTheTaskThatArmedIt) {
  // A task that has armed the capture waits while another task on the loop
  // throws: that throw is not the armed task's.
  std::mutex mu;
  core::loop::Condition changed;
  bool thrown = false;
  std::promise<std::vector<std::uintptr_t>> armed_saw;
  std::promise<void> other_done;
  core::loop::spawn([&] {
    // The capture stays armed across the wait, so the other task's throw happens while it is
    // armed.
    FaultCapture capture;
    std::unique_lock lock(mu);
    while (!thrown) changed.wait(lock, core::Context::background());
    // The only throw was on the other task, so this task's last_throw must be empty.
    armed_saw.set_value(FaultCapture::last_throw());
  });
  core::loop::spawn([&] {
    try {
      // This task has armed no capture, so the wrapper stores nothing for this throw.
      throw std::runtime_error("not the armed task's");
    } catch (const std::exception&) {
    }
    {
      std::lock_guard lock(mu);
      thrown = true;
    }
    changed.notify_all();
    other_done.set_value();
  });
  other_done.get_future().wait();
  EXPECT_TRUE(armed_saw.get_future().get().empty());

  // A fault after a wait, on a task, has the stack of its throw.
  Invoker invoker = make_invoker(test_handler);
  std::promise<Answer> answered;
  core::loop::spawn([&] {
    // The sleep means the invocation runs only after the task has waited once.
    core::Context::background()->sleep_for(std::chrono::milliseconds(1));
    Invocation inv;
    inv.deadline = core::Context::Clock::now() + std::chrono::seconds(5);
    inv.payload = R"({"action":"fault","depth":1,"text":"on a task"})";
    answered.set_value(invoker(inv));
  });
  Answer a = answered.get_future().get();
  ASSERT_TRUE(a.error);
  ASSERT_GE(a.error->stack_trace.size(), 4u);
  EXPECT_EQ(a.error->stack_trace[0].label, "__wrap___cxa_throw");
  EXPECT_EQ(a.error->stack_trace[1].label, "fault_at");
  EXPECT_EQ(a.error->stack_trace[2].label, "fault_at");
  EXPECT_EQ(a.error->stack_trace[3].label, "test_handler");
}

// Fault values of other kinds.
template <class T>
std::pair<Response, core::ErrorPtr> throws(const std::shared_ptr<core::Context>&,
                                           const std::optional<Event>&) {
  // if constexpr picks one throw per T. A default-built T covers types with no value of note, such
  // as Plain.
  if constexpr (std::is_same_v<T, core::ErrorPtr>) {
    throw core::ErrorPtr(std::make_shared<errors::StartFailed>("held"));
  } else if constexpr (std::is_same_v<T, std::string>) {
    throw std::string("text value");
  } else if constexpr (std::is_same_v<T, int>) {
    throw 42;
  } else {
    throw T{};
  }
}

struct Plain {};

TEST(FaultValues, MessageAndKindByValueKind) {
  Invocation inv;
  inv.deadline = core::Context::Clock::now() + std::chrono::seconds(5);
  inv.payload = "null";
  auto check = [&](Invoker invoker, const char* message, const char* type) {
    Answer a = invoker(inv);
    ASSERT_TRUE(a.error);
    EXPECT_EQ(a.error->message, message);
    EXPECT_EQ(a.error->type, type);
    EXPECT_TRUE(a.error->should_exit);
    EXPECT_FALSE(a.error->stack_trace.empty());
  };
  // An ErrorPtr gives the held error's text and kind, a string its own text with kind string, and
  // an int its decimal. A Plain gives its full demangled name as text and its bare name as kind.
  check(make_invoker(throws<core::ErrorPtr>), "held", "StartFailed");
  check(make_invoker(throws<std::string>), "text value", "string");
  check(make_invoker(throws<int>), "42", "int");
  check(make_invoker(throws<Plain>), "lambda::(anonymous namespace)::Plain", "Plain");
}

TEST(ErrorBody, CarriesExitFlagOnlyWhenAskedAndSet) {
  // The flag is set here, so shouldExit appears only when error_body is also asked for it.
  InvocationError e{"m\n", "T", {{"a/b.cpp", 7, "f"}}, true};
  EXPECT_EQ(
      error_body(e, true),
      R"({"errorMessage":"m\n","errorType":"T","stackTrace":[{"path":"a/b.cpp","line":7,"label":"f"}],"shouldExit":true})");
  EXPECT_EQ(
      error_body(e, false),
      R"({"errorMessage":"m\n","errorType":"T","stackTrace":[{"path":"a/b.cpp","line":7,"label":"f"}]})");
  // A default error gives empty texts and an empty stackTrace array; neither key is left out.
  EXPECT_EQ(error_body({"", "", {}, false}, true),
            R"({"errorMessage":"","errorType":"","stackTrace":[]})");
}

}  // namespace
}  // namespace lambda
