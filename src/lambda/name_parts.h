// Taking apart demangled C++ names: qualified names into their parts, function
// names into the label that a stack frame shows.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lambda {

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

// The path a frame shows: the last k + 2 elements of `file`, where k is the
// number of "/" in the function's full name; the whole of `file` when it has
// fewer elements.
std::string frame_path(std::string_view full_function_name, std::string_view file);

}  // namespace lambda
