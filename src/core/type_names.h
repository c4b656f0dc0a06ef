// Names of C++ types and functions as the run time reports them: the kind
// names that errors and faults go by, and the labels of stack frames.
#pragma once

#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

namespace core {

// The name of a type as the C++ run time reports it (demangled), without the
// namespaces that declare it: "json::SyntaxError" gives "SyntaxError",
// "std::out_of_range" gives "out_of_range". Nested classes keep their outer
// class ("Outer::Inner"). A pointer type gives the name of the type it points
// to, one level only; a pointer to a pointer, or a type without a name of its
// own (an unnamed struct, a closure), gives an empty text.
std::string kind_name(const std::type_info& type);

// The same rule applied to a demangled type name.
std::string kind_name_of(std::string_view demangled);

// The demangled form of a mangled C++ name; the name itself when it is not one.
std::string demangle(const char* mangled);

// Splits "a::B<c::D>::e" at the "::" that stand outside brackets and
// parentheses: {"a", "B<c::D>", "e"}.
std::vector<std::string_view> split_qualified(std::string_view name);

// Joins the parts with "::" after dropping the leading ones that name
// namespaces: "(anonymous namespace)" and lower-case identifiers (the
// namespace style of this code and of the standard library), never the last.
std::string drop_namespaces(const std::vector<std::string_view>& parts);

// The label of a frame for a demangled function name: the name without its
// return type, parameter list, qualifiers and namespaces.
// "aws::StepFunctionsClient::StartExecution(int) const" gives
// "StepFunctionsClient::StartExecution"; "lambda::(anonymous namespace)::f()" gives "f".
std::string function_label(std::string_view demangled);

}  // namespace core
