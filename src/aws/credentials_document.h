// The JSON document in which credential_process, the container credentials
// endpoint and the instance metadata service give credentials.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/error.h"
#include "json/reader.h"
#include "json/record.h"

namespace aws {

// A text that is not a credentials document. Its text never quotes the
// document, which may hold a secret.
class CredentialsDocumentError final : public core::Error {
 public:
  std::string text() const override { return "not a JSON object of credentials"; }
};

struct CredentialsDocument {
  json::RawValue Version;  // credential_process: the number 1
  std::string AccessKeyId;
  std::string SecretAccessKey;
  std::string SessionToken;  // credential_process
  std::string Token;         // container endpoint, instance metadata
  std::string Expiration;    // RFC 3339; empty when not given
  std::string Code;          // instance metadata: "Success"; container endpoint errors
  std::string Message;       // container endpoint errors

  using D = CredentialsDocument;
  static constexpr std::string_view type_name = "CredentialsDocument";
  static constexpr auto fields = std::tuple{json::field("Version", &D::Version),
                                            json::field("AccessKeyId", &D::AccessKeyId),
                                            json::field("SecretAccessKey", &D::SecretAccessKey),
                                            json::field("SessionToken", &D::SessionToken),
                                            json::field("Token", &D::Token),
                                            json::field("Expiration", &D::Expiration),
                                            json::field("Code", &D::Code),
                                            json::field("Message", &D::Message)};

  // The document in `text`. Fails with a CredentialsDocumentError when it is
  // not a JSON object of this shape; the reader's own message is not kept, as
  // it may quote a secret.
  static std::expected<CredentialsDocument, core::ErrorPtr> parse(std::string_view text) {
    auto doc = json::read<CredentialsDocument>(text);
    if (!doc || !*doc) return core::fail_with<CredentialsDocumentError>();
    return std::move(**doc);
  }
};

}  // namespace aws
