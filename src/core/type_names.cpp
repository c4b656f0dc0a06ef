#include "core/type_names.h"

#include <cxxabi.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>

namespace core {
namespace {

bool is_open(char c) { return c == '<' || c == '(' || c == '[' || c == '{'; }
bool is_close(char c) { return c == '>' || c == ')' || c == ']' || c == '}'; }

// Length of an operator name starting at `i` ("operator<<", "operator()",
// "operator new"), so that its symbols are not read as brackets; 0 when no
// operator name starts there.
std::size_t operator_length(std::string_view s, std::size_t i) {
  constexpr std::string_view kw = "operator";
  if (s.substr(i, kw.size()) != kw) return 0;
  if (i > 0 && (std::isalnum(static_cast<unsigned char>(s[i - 1])) || s[i - 1] == '_')) return 0;
  std::size_t j = i + kw.size();
  if (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '_')) return 0;
  if (s.substr(j, 2) == "()") return j + 2 - i;
  if (s.substr(j, 2) == "[]") return j + 2 - i;
  while (j < s.size() && s[j] != '(' && !std::isspace(static_cast<unsigned char>(s[j])) &&
         std::ispunct(static_cast<unsigned char>(s[j])) && s[j] != ':') {
    ++j;
  }
  return j - i;
}

bool is_lower_identifier(std::string_view part) {
  if (part.empty()) return false;
  return std::all_of(part.begin(), part.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// The index just past the bracket that closes the one at `open`; the end of
// `s` when it is not closed.
std::size_t matching(std::string_view s, std::size_t open) {
  int depth = 0;
  for (std::size_t i = open; i < s.size(); ++i) {
    if (std::size_t op = operator_length(s, i)) {
      i += op - 1;
      continue;
    }
    if (is_open(s[i])) ++depth;
    if (is_close(s[i]) && --depth == 0) return i + 1;
  }
  return s.size();
}

}  // namespace

std::vector<std::string_view> split_qualified(std::string_view name) {
  std::vector<std::string_view> parts;
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (std::size_t op = operator_length(name, i)) {
      i += op - 1;
      continue;
    }
    char c = name[i];
    if (is_open(c)) {
      ++depth;
    } else if (is_close(c)) {
      if (depth > 0) --depth;
    } else if (depth == 0 && c == ':' && i + 1 < name.size() && name[i + 1] == ':') {
      parts.push_back(name.substr(start, i - start));
      start = i + 2;
      ++i;
    }
  }
  parts.push_back(name.substr(start));
  return parts;
}

std::string drop_namespaces(const std::vector<std::string_view>& parts) {
  std::size_t first = 0;
  while (first + 1 < parts.size() &&
         (parts[first] == "(anonymous namespace)" || is_lower_identifier(parts[first]))) {
    ++first;
  }
  std::string out;
  for (std::size_t i = first; i < parts.size(); ++i) {
    if (i > first) out += "::";
    out += parts[i];
  }
  return out;
}

std::string function_label(std::string_view name) {
  // One pass at the top level: template argument lists and the parameter
  // lists of enclosing functions ("f(int)::{lambda()#1}::operator()() const")
  // are left out; the function's own parameter list ends the name; a blank
  // ends a return type ("void ns::f<int>(int)").
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    if (std::size_t op = operator_length(name, i)) {
      out.append(name.substr(i, op));
      i += op;
      continue;
    }
    char c = name[i];
    if (c == '(' && name.substr(i).starts_with("(anonymous namespace)")) {
      out.append("(anonymous namespace)");
      i += std::string_view("(anonymous namespace)").size();
      continue;
    }
    if (c == '<' || c == '(' || c == '[' || c == '{') {
      std::size_t close = matching(name, i);
      if (c == '{' || c == '[') {
        out.append(name.substr(i, close - i));  // "{lambda()#1}" names a closure
      } else if (c == '(' && !name.substr(close).starts_with("::")) {
        break;  // the function's own parameter list
      }
      i = close;
      continue;
    }
    if (c == ' ') {
      out.clear();
      ++i;
      continue;
    }
    out.push_back(c);
    ++i;
  }
  return drop_namespaces(split_qualified(out));
}

std::string demangle(const char* mangled) {
  if (mangled == nullptr) return "";
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  if (status != 0 || !out) return mangled;
  return out.get();
}

std::string kind_name_of(std::string_view name) {
  // Cv-qualifiers of the pointee ("Foo const*") do not change the kind.
  std::string_view base = name;
  int pointers = 0;
  while (!base.empty() && (base.back() == '*' || base.back() == ' ')) {
    if (base.back() == '*') ++pointers;
    base.remove_suffix(1);
  }
  if (pointers > 1) return "";
  for (std::string_view suffix : {std::string_view(" const"), std::string_view(" volatile")}) {
    while (base.ends_with(suffix)) base.remove_suffix(suffix.size());
  }
  if (base.empty()) return "";
  // The standard library's text type goes by the name the language gives it.
  if (base == "std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >") {
    return "string";
  }
  std::vector<std::string_view> parts = split_qualified(base);
  if (parts.empty()) return "";
  // An unnamed type or closure has no name of its own.
  std::string_view last = parts.back();
  if (last.starts_with('{') || last.starts_with('<') || last.starts_with('(')) return "";
  return std::string(drop_namespaces(parts));
}

std::string kind_name(const std::type_info& type) { return kind_name_of(demangle(type.name())); }

}  // namespace core
