/*
 * Checks function_label and kind_name against fixed cases: each case pairs a demangled function
 * name, or a type through typeid, with the exact label or kind name expected. A mismatch in the
 * label loop also prints the input that produced it.
 */
#include "core/type_names.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "core/error.h"

namespace core {
namespace {

// The cases cover a return type before the name, template arguments on the function, a closure
// name in braces and an operator whose name holds "<<". The expected labels show that none of
// these brackets may be read as template arguments or cut from the name.
TEST(FunctionLabel, DropsNamespacesParametersAndTemplateArguments) {
  struct Case {
    const char* demangled;
    const char* label;
  };
  for (const auto& c : {
           Case{"handler(std::shared_ptr<core::Context> const&, std::optional<BucketEvent> "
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
    // Streaming the input names the failing case, since the loop runs every case under one test.
    EXPECT_EQ(function_label(c.demangled), c.label) << c.demangled;
  }
}

// Declared in core inside an unnamed namespace, so its kind name must drop both "core" and
// "(anonymous namespace)".
struct Named {};
namespace inner {
// Sits in the lower-case namespace inner, which is dropped, while Nested keeps Deep as its outer
// class.
struct Deep {
  struct Nested {};
};
}  // namespace inner

TEST(KindName, IsTheConcreteTypeWithoutNamespaces) {
  EXPECT_EQ(kind_name(typeid(core::TextError)), "TextError");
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

// Neither a closure nor an unnamed struct has a name of its own, so both give empty text.
TEST(KindName, UnnamedKindsGiveEmptyText) {
  auto closure = [] {};
  struct {
    int x;
  } unnamed;
  EXPECT_EQ(kind_name(typeid(closure)), "");
  EXPECT_EQ(kind_name(typeid(unnamed)), "");
}

}  // namespace
}  // namespace core
