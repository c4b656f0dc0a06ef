// Fuzz target for the JSON reader and writer (libFuzzer), on a record of its
// own that holds every member kind. For any input:
// - the syntax test gives the same verdict and message as a plain
//   byte-by-byte scanner written from the grammar table;
// - reading gives the syntax test's message whenever that test fails, and no
//   syntax error when it passes;
// - a record that reads without error writes a text that reads back to an
//   equal record;
// - a text written by append_string is valid UTF-8 and reads back to a text
//   that writes and reads back to itself.
// The bucket event has a target of its own (trigger/bucket_event_fuzz.cpp).
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/ascii.h"
#include "json/detail/scan.h"
#include "json/reader.h"
#include "json/record.h"
#include "json/syntax.h"
#include "json/writer.h"

namespace {

// One state per place in the grammar; each step takes one byte.
class ReferenceScanner {
 public:
  // "" when the text is valid JSON, else the syntax message.
  std::string check(std::string_view text) {
    // Feeds the text one byte at a time and stops at the first byte rejected, whose message is
    // already in error_.
    for (const char ch : text) {
      if (!step(static_cast<unsigned char>(ch))) return error_;
    }
    if (end_top_) return "";
    // A number ends only at the byte after it, so one trailing space closes it: "12" ends in k1
    // until the space makes end_value set end_top_. Empty input stays in kBeginValue and reports
    // an early end.
    if (!step(' ')) return error_;
    if (end_top_) return "";
    return "unexpected end of JSON input";
  }

 private:
  // kU0 to kU3 must stay consecutive, because step moves through them by adding one.
  enum class S {
    kBeginValueOrEmpty,
    kBeginValue,
    kBeginKeyOrEmpty,
    kBeginKey,
    kEndValue,
    kEndTop,
    kInString,
    kInEscape,
    kU0,
    kU1,
    kU2,
    kU3,
    kNeg,
    k1,
    k0,
    kDot,
    kDot0,
    kE,
    kESign,
    kE0,
    kLiteral
  };
  // Tells what the innermost open container awaits: kKey the colon after a key, kValue a comma or
  // brace after a member's value, kArray a comma or bracket after an element.
  enum class P { kKey, kValue, kArray };

  static bool space(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
  static bool digit(unsigned char c) { return c >= '0' && c <= '9'; }

  bool fail(unsigned char c, const std::string& context) {
    std::string shown;
    const char* hex = core::ascii::kHexLower;
    if (c == '\'')
      shown = "\\'";
    else if (c == '\\')
      shown = "\\\\";
    else if (c >= 0x20 && c < 0x7F)
      shown = std::string(1, static_cast<char>(c));
    else if (c >= 7 && c <= 13)
      shown = std::string("\\") + "abtnvfr"[c - 7];
    else if (c < 0x20)
      shown = std::string("\\x") + hex[c >> 4] + hex[c & 15];
    else if (c <= 0xA0 || c == 0xAD)
      shown = std::string("\\u00") + hex[c >> 4] + hex[c & 15];
    else
      shown = {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
    error_ = "invalid character '" + shown + "' " + context;
    return false;
  }

  // Whitespace before a value is skipped. For a literal the first letter is already matched, so
  // matching resumes at position 1.
  bool begin_value(unsigned char c) {
    if (space(c)) return true;
    switch (c) {
      case '{':
        stack_.push_back(P::kKey);
        s_ = S::kBeginKeyOrEmpty;
        return true;
      case '[':
        stack_.push_back(P::kArray);
        s_ = S::kBeginValueOrEmpty;
        return true;
      case '"':
        s_ = S::kInString;
        return true;
      case '-':
        s_ = S::kNeg;
        return true;
      case '0':
        s_ = S::k0;
        return true;
      case 't':
        literal_ = "true";
        break;
      case 'f':
        literal_ = "false";
        break;
      case 'n':
        literal_ = "null";
        break;
      default:
        if (c >= '1' && c <= '9') {
          s_ = S::k1;
          return true;
        }
        return fail(c, "looking for beginning of value");
    }
    literal_pos_ = 1;
    s_ = S::kLiteral;
    return true;
  }

  // Called with the byte after a value, which it treats as whitespace, a separator or a closing
  // bracket. With no container open, the value was the top level, and that byte may only be
  // whitespace.
  bool end_value(unsigned char c) {
    if (stack_.empty()) {
      s_ = S::kEndTop;
      end_top_ = true;
      return end_top(c);
    }
    if (space(c)) {
      s_ = S::kEndValue;
      return true;
    }
    switch (stack_.back()) {
      case P::kKey:
        if (c == ':') {
          stack_.back() = P::kValue;
          s_ = S::kBeginValue;
          return true;
        }
        return fail(c, "after object key");
      case P::kValue:
        if (c == ',') {
          stack_.back() = P::kKey;
          s_ = S::kBeginKey;
          return true;
        }
        if (c == '}') return pop();
        return fail(c, "after object key:value pair");
      case P::kArray:
        if (c == ',') {
          s_ = S::kBeginValue;
          return true;
        }
        if (c == ']') return pop();
        return fail(c, "after array element");
    }
    return false;
  }

  // Closes a container, which is itself a value just ended; when none remains, the top-level value
  // is complete.
  bool pop() {
    stack_.pop_back();
    s_ = S::kEndValue;
    if (stack_.empty()) end_top_ = true;
    return true;
  }

  bool end_top(unsigned char c) {
    if (!space(c)) return fail(c, "after top-level value");
    return true;
  }

  // Handles one byte in the current state, returning false with error_ set when the byte is
  // rejected.
  bool step(unsigned char c) {
    switch (s_) {
      case S::kBeginValueOrEmpty:
        if (space(c)) return true;
        if (c == ']') return pop();
        return begin_value(c);
      case S::kBeginValue:
        return begin_value(c);
      case S::kBeginKeyOrEmpty:
        if (space(c)) return true;
        if (c == '}') return pop();
        // After '{', a '}' closes an empty object; any other byte is handled as the start of a
        // key.
        [[fallthrough]];
      case S::kBeginKey:
        if (space(c)) return true;
        if (c == '"') {
          s_ = S::kInString;
          return true;
        }
        return fail(c, "looking for beginning of object key string");
      case S::kEndValue:
        return end_value(c);
      case S::kEndTop:
        return end_top(c);
      case S::kInString:
        if (c == '"') {
          s_ = S::kEndValue;
          return true;
        }
        if (c == '\\') {
          s_ = S::kInEscape;
          return true;
        }
        if (c < 0x20) return fail(c, "in string literal");
        return true;
      case S::kInEscape:
        if (std::string_view("bfnrt\\/\"").find(static_cast<char>(c)) != std::string_view::npos) {
          s_ = S::kInString;
          return true;
        }
        if (c == 'u') {
          s_ = S::kU0;
          return true;
        }
        return fail(c, "in string escape code");
      case S::kU0:
      case S::kU1:
      case S::kU2:
      case S::kU3:
        if (!std::isxdigit(c)) return fail(c, "in \\u hexadecimal character escape");
        // kU3 takes the fourth hex digit and goes back into the text.
        s_ = s_ == S::kU3 ? S::kInString : static_cast<S>(static_cast<int>(s_) + 1);
        return true;
      case S::kNeg:
        if (c == '0') {
          s_ = S::k0;
          return true;
        }
        if (c >= '1' && c <= '9') {
          s_ = S::k1;
          return true;
        }
        return fail(c, "in numeric literal");
      case S::k1:
        // A run of digits continues only after 1 to 9. After a leading 0 a digit ends the number,
        // so 01 fails with invalid character '1' after top-level value.
        if (digit(c)) return true;
        [[fallthrough]];
      case S::k0:
        if (c == '.') {
          s_ = S::kDot;
          return true;
        }
        if (c == 'e' || c == 'E') {
          s_ = S::kE;
          return true;
        }
        return end_value(c);
      case S::kDot:
        if (digit(c)) {
          s_ = S::kDot0;
          return true;
        }
        return fail(c, "after decimal point in numeric literal");
      case S::kDot0:
        if (digit(c)) return true;
        if (c == 'e' || c == 'E') {
          s_ = S::kE;
          return true;
        }
        return end_value(c);
      case S::kE:
        if (c == '+' || c == '-') {
          s_ = S::kESign;
          return true;
        }
        // The exponent sign is optional, so a digit right after e is handled as if it came after a
        // sign.
        [[fallthrough]];
      case S::kESign:
        if (digit(c)) {
          s_ = S::kE0;
          return true;
        }
        return fail(c, "in exponent of numeric literal");
      case S::kE0:
        if (digit(c)) return true;
        return end_value(c);
      case S::kLiteral:
        // For example, tru followed by a space gives invalid character ' ' in literal true
        // (expecting 'e').
        if (c != static_cast<unsigned char>(literal_[literal_pos_])) {
          return fail(c, "in literal " + std::string(literal_) + " (expecting '" +
                             literal_[literal_pos_] + "')");
        }
        // The last letter is matched; the next byte is the one after the value.
        if (++literal_pos_ == literal_.size()) s_ = S::kEndValue;
        return true;
    }
    return false;
  }

  // Starts inside no container, awaiting the top-level value.
  S s_ = S::kBeginValue;
  std::vector<P> stack_;
  // Set once a top-level value has closed; check uses it to tell a complete text from an early
  // end.
  bool end_top_ = false;
  std::string error_;
  // Points at the word being matched, a string literal, while literal_pos_ counts the letters
  // already matched.
  std::string_view literal_;
  std::size_t literal_pos_ = 0;
};

// One text field, to read back what append_string wrote.
struct Text {
  std::string value;
  static constexpr std::string_view type_name = "Text";
  // The single key v, which each written text is wrapped in for reading back.
  static constexpr auto fields = std::tuple{json::field("v", &Text::value)};
};

struct Leaf {
  std::string name;
  std::int32_t count = 0;
  static constexpr std::string_view type_name = "Leaf";
  static constexpr auto fields =
      std::tuple{json::field("name", &Leaf::name), json::field("count", &Leaf::count)};
  // Defaulted equality lets the round trip compare records field by field.
  friend bool operator==(const Leaf&, const Leaf&) = default;
};

// Every member kind, bare and optional, with keys of every verbatim byte
// class; fields left out when empty only where reading back an omitted field
// gives the same value.
struct Item {
  std::string text;
  std::int64_t size = 0;
  std::int32_t small = 0;
  bool flag = false;
  json::DateTime when;
  json::RawValue raw;
  json::StringMap map;
  Leaf leaf;
  std::vector<Leaf> leaves;
  std::optional<std::string> maybe_text;
  std::optional<std::int64_t> maybe_size;
  std::optional<bool> maybe_flag;
  std::optional<json::DateTime> maybe_when;
  std::optional<json::StringMap> maybe_map;
  std::optional<Leaf> maybe_leaf;
  std::optional<std::vector<Leaf>> maybe_leaves;

  static constexpr std::string_view type_name = "Item";
  static constexpr auto fields = std::tuple{json::field("text", &Item::text),
                                            json::field("size", &Item::size),
                                            json::field("small_1", &Item::small, json::omit_empty),
                                            json::field("flag", &Item::flag, json::omit_empty),
                                            json::field("when", &Item::when),
                                            json::field("raw", &Item::raw, json::omit_empty),
                                            json::field("map", &Item::map),
                                            json::field("leaf", &Item::leaf),
                                            json::field("leaves", &Item::leaves, json::omit_empty),
                                            json::field("maybe-text", &Item::maybe_text),
                                            json::field("maybeSize", &Item::maybe_size),
                                            json::field("maybeFlag", &Item::maybe_flag),
                                            json::field("maybeWhen", &Item::maybe_when),
                                            json::field("maybeMap", &Item::maybe_map),
                                            json::field("maybeLeaf", &Item::maybe_leaf),
                                            json::field("maybeLeaves", &Item::maybe_leaves)};
  friend bool operator==(const Item&, const Item&) = default;
};

struct Top {
  // Being optional, Items that is missing or null reads back as absent rather than as an empty
  // list.
  std::optional<std::vector<Item>> Items;
  std::string name;
  std::string NAME;
  static constexpr std::string_view type_name = "Top";
  // __name and __NAME differ only in case, so the round trip holds only if an exact key is matched
  // to its own field before any case-free match.
  static constexpr auto fields =
      std::tuple{json::field("Items", &Top::Items), json::field("__name", &Top::name),
                 json::field("__NAME", &Top::NAME)};
  friend bool operator==(const Top&, const Top&) = default;
};

// The writer gives an offset of 100 hours or more three digits of hours,
// which the reader's two-digit form does not take back.
bool writes_readable_offset(const json::DateTime& t) {
  // 6000 minutes is 100 hours, so 5999 minutes (99 hours 59 minutes) is the largest offset written
  // with two hour digits.
  return t.offset_minutes > -6000 && t.offset_minutes < 6000;
}

bool writes_readable_offsets(const Top& top) {
  // Only Items holds date-times, and an absent list has none.
  if (!top.Items) return true;
  for (const Item& item : *top.Items) {
    if (!writes_readable_offset(item.when)) return false;
    if (item.maybe_when && !writes_readable_offset(*item.maybe_when)) return false;
  }
  return true;
}

// Prints the failed property, the input and a detail, then aborts so the fuzzer keeps the input as
// a crash. %.*s bounds each view by its size because views carry no terminator.
[[noreturn]] void fault(const char* what, std::string_view input, std::string_view detail) {
  std::fprintf(stderr, "%s\ninput: %.*s\ndetail: %.*s\n", what, static_cast<int>(input.size()),
               input.data(), static_cast<int>(detail.size()), detail.data());
  std::abort();
}

}  // namespace

// Checks the four properties in turn on the same input; any mismatch aborts through fault.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const auto syntax = json::check_syntax(input);
  // An empty reference message means valid, which matches the empty text used for a passing syntax
  // test.
  const std::string expected = ReferenceScanner().check(input);
  const std::string got = syntax ? "" : syntax.error()->text();
  if (got != expected) fault("syntax verdicts differ", input, got + " | " + expected);

  auto top = json::read<Top>(input);
  if (!expected.empty()) {
    // An invalid payload must fail with exactly the syntax message and kind, never with a record
    // or another error.
    if (top || top.error()->text() != expected || top.error()->kind() != "SyntaxError") {
      fault("reading does not give the syntax message", input, expected);
    }
  } else if (!top && top.error()->kind() == "SyntaxError") {
    fault("reading gives a syntax error for valid JSON", input, top.error()->text());
  }
  if (top) {
    auto text = json::write(*top);
    if (!text) fault("a record that was read does not write", input, text.error()->text());
    // A null payload gives no record and is always read back; a record is read back only when
    // every offset survives writing.
    if (!*top || writes_readable_offsets(**top)) {
      auto again = json::read<Top>(*text);
      if (!again) fault("a written record does not read back", input, again.error()->text());
      // The comparison uses the defaulted equality down through Item and Leaf.
      if (*again != *top) fault("the record read back differs", input, *text);
    }
  }

  std::string quoted;
  // Any input bytes, including invalid UTF-8, are escaped into one quoted JSON text.
  json::append_string(quoted, input);
  auto text = json::read<Text>("{\"v\":" + quoted + "}");
  // The wrapped text must read as an object that gives a record, not null and not an error.
  if (!text || !*text) fault("a written text does not read back", input, quoted);
  // The written text is valid UTF-8, and what it reads back to is stable.
  const auto* q = reinterpret_cast<const unsigned char*>(quoted.data());
  // Steps through one sequence at a time; a length of 0 means the byte at i starts no valid
  // sequence.
  for (std::size_t i = 0; i < quoted.size();) {
    const int length = json::detail::utf8_sequence_length(q + i, q + quoted.size());
    if (length == 0) fault("a written text is not valid UTF-8", input, quoted);
    i += static_cast<std::size_t>(length);
  }
  std::string quoted_again;
  // The first reading may differ from the input, since bad bytes become U+FFFD, but writing that
  // result and reading it again must change nothing.
  json::append_string(quoted_again, (*text)->value);
  auto text_again = json::read<Text>("{\"v\":" + quoted_again + "}");
  if (!text_again || !*text_again || (*text_again)->value != (*text)->value) {
    fault("a text read back does not read back the same", input, quoted_again);
  }
  return 0;
}
