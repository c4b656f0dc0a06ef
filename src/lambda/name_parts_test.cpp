/*
 * Table-driven tests of frame_path and function_label on sample names, and tests of kind_name on
 * the typeid of exception, library, local and unnamed types. Each table loop streams its inputs
 * into the failure message, so a failing case names itself.
 */
#include "lambda/name_parts.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "json/error.h"
#include "lambda/kind_name.h"

namespace lambda {
namespace {

TEST(FramePath, KeepsTwoMoreElementsThanTheNameHasSlashes) {
  struct Case {
    const char* function;
    const char* file;
    const char* path;
  };
  for (const auto& c : {
           // One slash in the function name keeps three elements ("worker.src", "queue", "alpha");
           // in the "/handler.cpp" case the search reaches index 0, so the whole path is kept.
           Case{"alpha/queue.Worker.Run", "/build/src/alpha/queue/worker.src",
                "alpha/queue/worker.src"},
           Case{"alpha.Start", "/build/src/alpha/start.src", "alpha/start.src"},
           Case{"tool.Main", "start.src", "start.src"},
           Case{"handler", "/work/main/src/trigger/handler.cpp", "trigger/handler.cpp"},
           Case{"f", "trigger/handler.cpp", "trigger/handler.cpp"},
           Case{"f", "/handler.cpp", "/handler.cpp"},
           Case{"f", "", ""},
       }) {
    EXPECT_EQ(frame_path(c.function, c.file), c.path) << c.function << " " << c.file;
  }
}

TEST(FunctionLabel, DropsNamespacesParametersAndTemplateArguments) {
  struct Case {
    const char* demangled;
    const char* label;
  };
  // In "void lambda::detail::run<int>(int)" the blank drops "void", "<int>" is skipped and "(int)"
  // ends the name; the lower-case parts "lambda" and "detail" are dropped, and "run" stays because
  // it is last.
  for (const auto& c : {
           Case{"handler(std::shared_ptr<lambda::Context> const&, std::optional<BucketEvent> "
                "const&)",
                "handler"},
           Case{"aws::StepFunctionsClient::StartExecution(int) const",
                "StepFunctionsClient::StartExecution"},
           Case{"lambda::(anonymous namespace)::serve_connection(int)", "serve_connection"},
           Case{"(anonymous namespace)::fault_at(long, std::string const&)", "fault_at"},
           Case{"void lambda::detail::run<int>(int)", "run"},
           Case{"std::invoke_result<F&>::type std::invoke<F&>(F&)", "invoke"},
           Case{"lambda::make_invoker<H>(H)::{lambda(lambda::Invocation const&)#1}::operator()("
                "lambda::Invocation const&) const",
                "{lambda(lambda::Invocation const&)#1}::operator()"},
           Case{"Outer::operator<<(int)", "Outer::operator<<"},
           Case{"main", "main"},
           Case{"__wrap___cxa_throw", "__wrap___cxa_throw"},
       }) {
    EXPECT_EQ(function_label(c.demangled), c.label) << c.demangled;
  }
}

// Declared inside lambda's unnamed namespace, so the expected "Named" shows that both namespace
// levels are dropped.
struct Named {};
namespace inner {
struct Deep {
  struct Nested {};
};
}  // namespace inner

TEST(KindName, IsTheConcreteTypeWithoutNamespaces) {
  EXPECT_EQ(kind_name(typeid(json::SyntaxError)), "SyntaxError");
  EXPECT_EQ(kind_name(typeid(std::out_of_range)), "out_of_range");
  EXPECT_EQ(kind_name(typeid(Named)), "Named");
  EXPECT_EQ(kind_name(typeid(inner::Deep::Nested)), "Deep::Nested");
  EXPECT_EQ(kind_name(typeid(int)), "int");
  EXPECT_EQ(kind_name(typeid(std::string)), "string");
}

TEST(KindName, PointerGivesThePointeeOneLevelOnly) {
  EXPECT_EQ(kind_name(typeid(Named*)), "Named");
  EXPECT_EQ(kind_name(typeid(const Named*)), "Named");
  EXPECT_EQ(kind_name(typeid(Named**)), "");
}

TEST(KindName, UnnamedKindsGiveEmptyText) {
  auto closure = [] {};
  struct {
    int x;
  } unnamed;
  EXPECT_EQ(kind_name(typeid(closure)), "");
  EXPECT_EQ(kind_name(typeid(unnamed)), "");
}

}  // namespace
}  // namespace lambda
