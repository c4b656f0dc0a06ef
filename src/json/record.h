// How a record declares its JSON fields, once, for both the writer and the
// reader.
//
//   struct Thing {
//     std::string name;
//     std::int64_t size = 0;
//     static constexpr std::string_view type_name = "Thing";
//     static constexpr auto fields = std::tuple{
//         json::field("name", &Thing::name),
//         json::field("size", &Thing::size, json::omit_empty)};
//   };
//
// Fields are written in declaration order and looked up by key when read.
// Member kinds: std::string, std::int64_t, std::int32_t, bool, json::DateTime,
// json::RawValue, a nested record, std::vector<R> and std::optional<std::vector<R>>
// of records, and std::optional<json::StringMap>.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/date_time.h"

namespace json {

// A map of text to text; keys are kept, and written, in ascending byte order.
using StringMap = std::map<std::string, std::string>;

// The JSON text of a value exactly as written in the payload, of any kind.
// Reading null leaves it unchanged; it is written back as it stands (null when
// empty).
struct RawValue {
  std::string text;
  friend bool operator==(const RawValue&, const RawValue&) = default;
};

// Marks a field that is left out, key and value, when its value is empty
// (false, 0, an empty text, a list or map that is absent or has no entries).
struct OmitEmpty {};
inline constexpr OmitEmpty omit_empty{};

template <class R, class M>
struct Field {
  using record_type = R;
  using member_type = M;
  std::string_view key;  // ASCII letters and digits only
  M R::*member;
  bool omit_empty;
};

template <class R, class M>
constexpr Field<R, M> field(std::string_view key, M R::*member) {
  return {key, member, false};
}

template <class R, class M>
constexpr Field<R, M> field(std::string_view key, M R::*member, OmitEmpty) {
  return {key, member, true};
}

// A record: a type that names itself and declares its fields.
template <class T>
concept Record = requires {
  { T::type_name } -> std::convertible_to<std::string_view>;
  std::tuple_size<std::remove_cvref_t<decltype(T::fields)>>::value;
};

}  // namespace json
