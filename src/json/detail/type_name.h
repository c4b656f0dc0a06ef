// The type names that wrong-kind messages show for their targets ("... of
// type <name>"): the C++ name of each member kind, one overload per kind.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/record.h"

namespace json::detail {

// Names a member kind; being of this namespace, it lets each overload find the
// others whatever their order.
template <class T>
struct Kind {};

inline std::string type_name(Kind<std::string>) { return "std::string"; }
inline std::string type_name(Kind<std::int64_t>) { return "std::int64_t"; }
inline std::string type_name(Kind<std::int32_t>) { return "std::int32_t"; }
inline std::string type_name(Kind<bool>) { return "bool"; }
inline std::string type_name(Kind<DateTime>) { return "json::DateTime"; }
inline std::string type_name(Kind<RawValue>) { return "json::RawValue"; }
inline std::string type_name(Kind<StringMap>) { return "std::map<std::string, std::string>"; }

template <Record R>
std::string type_name(Kind<R>) {
  return std::string(R::type_name);
}

template <class T>
std::string type_name(Kind<std::vector<T>>) {
  return "std::vector<" + type_name(Kind<T>{}) + ">";
}

// An optional shows the name of what it holds.
template <class T>
std::string type_name(Kind<std::optional<T>>) {
  return type_name(Kind<T>{});
}

template <class T>
std::string type_name_of() {
  return type_name(Kind<T>{});
}

}  // namespace json::detail
