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
//
// Two rules hold for every record that is read or written; a record that
// breaks one fails to compile, with one static_assert naming the rule:
// - keys (has_verbatim_keys): each byte of a key is an ASCII letter, a digit,
//   '_' or '-', since keys are written as they stand and matched with ASCII
//   case folding;
// - member kinds (is_member_kind): std::string, std::int64_t, std::int32_t,
//   bool, json::DateTime, json::RawValue, json::StringMap, a nested record,
//   std::vector of records, and std::optional of any of these.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "core/ascii.h"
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
  std::string_view key;  // see has_verbatim_keys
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

// True when `key` can be written as it stands and matched with ASCII case
// folding: every byte an ASCII letter, a digit, '_' or '-'.
constexpr bool is_verbatim_key(std::string_view key) {
  for (const char c : key) {
    if (!core::ascii::is_letter(c) && !core::ascii::is_digit(c) && c != '_' && c != '-') {
      return false;
    }
  }
  return true;
}

// True when every key of record R is verbatim (is_verbatim_key).
template <Record R>
inline constexpr bool has_verbatim_keys =
    std::apply([](const auto&... f) { return (is_verbatim_key(f.key) && ...); }, R::fields);

namespace detail {

template <class T>
struct MemberKind : std::bool_constant<Record<T>> {};  // a nested record
template <>
struct MemberKind<std::string> : std::true_type {};
template <>
struct MemberKind<std::int64_t> : std::true_type {};
template <>
struct MemberKind<std::int32_t> : std::true_type {};
template <>
struct MemberKind<bool> : std::true_type {};
template <>
struct MemberKind<DateTime> : std::true_type {};
template <>
struct MemberKind<RawValue> : std::true_type {};
template <>
struct MemberKind<StringMap> : std::true_type {};
template <class T>
struct MemberKind<std::vector<T>> : std::bool_constant<Record<T>> {};
template <class T>
struct MemberKind<std::optional<T>> : MemberKind<T> {};
template <class T>
struct MemberKind<std::optional<std::optional<T>>> : std::false_type {};

template <class Fields>
struct FieldKinds;
template <class... F>
struct FieldKinds<std::tuple<F...>>
    : std::bool_constant<(MemberKind<typename F::member_type>::value && ...)> {};

}  // namespace detail

// True when the reader and the writer both handle members of type T.
template <class T>
inline constexpr bool is_member_kind = detail::MemberKind<T>::value;

// True when every member of record R is of a member kind (is_member_kind).
template <Record R>
inline constexpr bool has_member_kinds =
    detail::FieldKinds<std::remove_cvref_t<decltype(R::fields)>>::value;

namespace detail {

// Instantiated by the reader and the writer for each record they meet: the
// one place where a record that breaks a rule stops the build. `ok` guards
// the code that walks the record, so that no further error follows.
template <Record R>
struct CheckedRecord {
  static_assert(has_verbatim_keys<R>,
                "json: every byte of a field's key must be an ASCII letter, a digit, '_' or '-' "
                "(keys are written as they stand and matched with ASCII case folding)");
  static_assert(has_member_kinds<R>,
                "json: every field's member must be std::string, std::int64_t, std::int32_t, "
                "bool, json::DateTime, json::RawValue, json::StringMap, a record, std::vector of "
                "records, or std::optional of one of these");
  static constexpr bool ok = has_verbatim_keys<R> && has_member_kinds<R>;
};

}  // namespace detail
}  // namespace json
