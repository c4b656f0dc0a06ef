/*
 * Checks and serialises a StartExecution request. validate collects each rule a field breaks and
 * turns the list into one InvalidParameter error. request_body writes the present members in a
 * fixed order and passes each value through append_body_string. That function first measures the
 * escaped size, then writes into the grown string in one pass, using plain_run_end to find the
 * next byte that needs escaping, 16 bytes at a time when SSE2 is available.
 */
#include "aws/start_execution.h"

#include <cstring>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "aws/error.h"
#include "core/ascii.h"

namespace aws {
namespace {

// One fault of the request: which rule a field breaks.
struct FieldFault {
  enum class Rule { Missing, MinimumSize };
  Rule rule;
  std::string_view field;  // as the API names it, e.g. "StateMachineArn"
};

std::unexpected<core::ErrorPtr> invalid_parameter(const std::vector<FieldFault>& faults) {
  // The count comes first, then one line per fault in list order; two faults give "2 validation
  // error(s) found.\n" followed by two lines.
  std::string message = std::to_string(faults.size()) + " validation error(s) found.\n";
  for (const FieldFault& f : faults) {
    message += f.rule == FieldFault::Rule::Missing ? "- missing required field, "
                                                   : "- minimum field size of 1, ";
    message += "StartExecutionInput.";
    message += f.field;
    message += ".\n";
  }
  return core::fail_with<ClientError>("InvalidParameter", std::move(message));
}

// The first position from `i` on of a byte that a JSON string escapes (a
// control byte, '"' or '\\'); text.size() when there is none. The input of a
// request is mostly plain, so 16 bytes are looked at a time.
std::size_t plain_run_end(std::string_view text, std::size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
#if defined(__SSE2__)
  const __m128i highest_control = _mm_set1_epi8(0x1F);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // SSE2 has no unsigned less-or-equal compare, so min(v, 0x1F) == v marks each byte at or below
    // 0x1F. That result is ORed with the quote and backslash matches.
    const __m128i special =
        _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(v, highest_control), v),  // v <= 0x1F
                     _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    if (const int mask = _mm_movemask_epi8(special); mask != 0) {
      // Bit k of the mask belongs to byte k of the block, so the number of trailing zero bits is
      // the offset of the first special byte.
      return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    }
  }
#endif
  // The bytes after the last full block, or all bytes without SSE2, are tested one at a time by
  // the same rule.
  for (; i < n; ++i) {
    if (p[i] < 0x20 || p[i] == '"' || p[i] == '\\') return i;
  }
  return n;
}

}  // namespace

std::expected<void, core::ErrorPtr> validate(const StartExecutionInput& request) {
  std::vector<FieldFault> faults;
  // Name may be absent, so only a present but empty name is a fault. Its fault is listed before
  // StateMachineArn's, which fixes the order of the message lines.
  if (request.name && request.name->empty()) {
    faults.push_back({FieldFault::Rule::MinimumSize, "Name"});
  }
  if (!request.stateMachineArn) {
    faults.push_back({FieldFault::Rule::Missing, "StateMachineArn"});
  } else if (request.stateMachineArn->empty()) {
    faults.push_back({FieldFault::Rule::MinimumSize, "StateMachineArn"});
  }
  if (!faults.empty()) return invalid_parameter(faults);
  return {};
}

void append_body_string(std::string& out, std::string_view text) {
  using core::ascii::kHexLower;
  // The size first, then the text written in place, the plain runs copied
  // whole.
  std::size_t size = text.size() + 2;
  for (std::size_t i = plain_run_end(text, 0); i < text.size(); i = plain_run_end(text, i + 1)) {
    const auto c = static_cast<unsigned char>(text[i]);
    const bool short_escape =
        c == '"' || c == '\\' || c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
    size += short_escape ? 1 : 5;
  }
  const std::size_t start = out.size();
  // The callback writes exactly the size counted above and returns d - buf, the string's new
  // length measured from its start.
  out.resize_and_overwrite(start + size, [&](char* buf, std::size_t) {
    char* d = buf + start;
    *d++ = '"';
    std::size_t plain = 0;  // start of the run of bytes copied as they are
    for (;;) {
      const std::size_t i = plain_run_end(text, plain);
      std::memcpy(d, text.data() + plain, i - plain);
      d += i - plain;
      // A run that ends at text.size() is the last one, so no escape follows it.
      if (i == text.size()) break;
      const auto c = static_cast<unsigned char>(text[i]);
      plain = i + 1;
      *d++ = '\\';
      switch (c) {
        case '"':
        case '\\':
          *d++ = static_cast<char>(c);
          break;
        case '\b':
          *d++ = 'b';
          break;
        case '\t':
          *d++ = 't';
          break;
        case '\n':
          *d++ = 'n';
          break;
        case '\f':
          *d++ = 'f';
          break;
        case '\r':
          *d++ = 'r';
          break;
        default:
          *d++ = 'u';
          *d++ = '0';
          *d++ = '0';
          *d++ = kHexLower[c >> 4];
          *d++ = kHexLower[c & 0xF];
      }
    }
    *d++ = '"';
    return static_cast<std::size_t>(d - buf);
  });
}

std::string request_body(const StartExecutionInput& request) {
  std::string body;
  // The reserve allows an eighth more room for an escaped input; it only affects allocation, not
  // the body written.
  body.reserve(64 + (request.input ? request.input->size() + request.input->size() / 8 : 0) +
               (request.stateMachineArn ? request.stateMachineArn->size() : 0));
  body.push_back('{');
  auto member = [&](std::string_view key, const std::optional<std::string>& value) {
    if (!value) return;
    // A size above 1 means a member already follows the "{", so only the second and later present
    // members get a comma.
    if (body.size() > 1) body.push_back(',');
    body.push_back('"');
    body += key;
    body += "\":";
    append_body_string(body, *value);
  };
  member("input", request.input);
  member("name", request.name);
  member("stateMachineArn", request.stateMachineArn);
  body.push_back('}');
  return body;
}

}  // namespace aws
