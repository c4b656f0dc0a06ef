#include "lambda/name_parts.h"

#include <algorithm>
#include <cctype>

namespace lambda {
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

std::string frame_path(std::string_view full_function_name, std::string_view file) {
  std::size_t keep = static_cast<std::size_t>(
                         std::count(full_function_name.begin(), full_function_name.end(), '/')) +
                     2;
  std::size_t pos = file.size();
  for (std::size_t found = 0; found < keep; ++found) {
    if (pos == 0) return std::string(file);
    std::size_t slash = file.rfind('/', pos - 1);
    if (slash == std::string_view::npos) return std::string(file);
    pos = slash;
  }
  return std::string(file.substr(pos + 1));
}

}  // namespace lambda
