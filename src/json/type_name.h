// The type names that reading errors show for their targets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "json/record.h"

namespace json::detail {

// Detects std::vector<T> by partial specialization; every other type gets the false primary
// template.
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// The C++ name of a member kind, as shown in "... of type <name>".
template <class T>
std::string type_name_of() {
  if constexpr (std::is_same_v<T, std::string>) {
    return "std::string";
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return "std::int64_t";
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    return "std::int32_t";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<T, DateTime>) {
    return "json::DateTime";
  } else if constexpr (std::is_same_v<T, RawValue>) {
    return "json::RawValue";
  } else if constexpr (std::is_same_v<T, StringMap>) {
    return "std::map<std::string, std::string>";
  } else if constexpr (IsVector<T>::value) {
    // Recurses on the element type, so std::vector<std::vector<bool>> gives
    // "std::vector<std::vector<bool>>".
    return "std::vector<" + type_name_of<typename T::value_type>() + ">";
  } else if constexpr (IsOptional<T>::value) {
    // An optional shows only its inner type's name.
    return type_name_of<typename T::value_type>();
  } else {
    // Any other type must satisfy Record or compilation stops here; such a type supplies its own
    // type_name.
    static_assert(Record<T>, "not a JSON member kind");
    return std::string(T::type_name);
  }
}

}  // namespace json::detail
