// Names of the kinds of errors and faults, as an invocation's answer shows them.
#pragma once

#include <string>
#include <string_view>
#include <typeinfo>

namespace lambda {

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

}  // namespace lambda
