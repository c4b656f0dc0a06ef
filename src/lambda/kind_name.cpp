#include "lambda/kind_name.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "lambda/name_parts.h"

namespace lambda {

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

}  // namespace lambda
