#include "aws/start_execution.h"

#include <vector>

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

}  // namespace

std::expected<void, core::ErrorPtr> validate(const StartExecutionInput& request) {
  std::vector<FieldFault> faults;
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
  out.push_back('"');
  std::size_t plain = 0;  // start of the run of bytes copied as they are
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\u00";
        out.push_back(kHexLower[c >> 4]);
        out.push_back(kHexLower[c & 0xF]);
    }
  }
  out.append(text.data() + plain, text.size() - plain);
  out.push_back('"');
}

std::string request_body(const StartExecutionInput& request) {
  std::string body;
  body.reserve(64 + (request.input ? request.input->size() + request.input->size() / 8 : 0) +
               (request.stateMachineArn ? request.stateMachineArn->size() : 0));
  body.push_back('{');
  auto member = [&](std::string_view key, const std::optional<std::string>& value) {
    if (!value) return;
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
