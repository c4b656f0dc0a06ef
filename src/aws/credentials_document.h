// The JSON document in which credential_process, the container credentials
// endpoint and the instance metadata service give credentials.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "json/reader.h"
#include "json/record.h"

namespace aws {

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

  // The document in `text`, or none when it is not a JSON object of this
  // shape. The reader's own message is not kept: it may quote a secret.
  static std::optional<CredentialsDocument> parse(std::string_view text) {
    auto doc = json::read<CredentialsDocument>(text);
    if (!doc || !*doc) return std::nullopt;
    return std::move(**doc);
  }
};

}  // namespace aws
