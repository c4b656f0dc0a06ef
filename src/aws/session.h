// The AWS session: the client settings read from the environment and the AWS
// shared files once, at creation.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "aws/credentials.h"
#include "aws/http.h"
#include "aws/monitoring.h"
#include "core/error.h"

namespace aws {

struct Settings {
  // The region; none when no source gives one.
  std::optional<std::string> region;
  // The credential source fixed at creation; null when none applies.
  std::shared_ptr<CredentialsProvider> credentials;
  // Endpoint overrides (AWS_ENDPOINT_URL_SFN, AWS_ENDPOINT_URL_STS,
  // AWS_ENDPOINT_URL); empty when unset.
  std::string endpoint_url_sfn;
  std::string endpoint_url_sts;
  std::string endpoint_url;
  // The PEM text of AWS_CA_BUNDLE, read at creation; its certificates replace
  // the trusted roots of every HTTPS connection. Empty for the system's bundle.
  std::string ca_bundle_pem;
  // The HTTP client that the credential sources use, made at creation with
  // those roots; the Step Functions client shares it (one connection pool,
  // one TLS context). When null the Step Functions client makes its own.
  std::shared_ptr<HttpClient> http;
  // Client-side monitoring; never null (a Monitor that does nothing when off).
  std::shared_ptr<Monitor> monitor = Monitor::none();
};

class Session {
 public:
  explicit Session(Settings settings) : settings_(std::move(settings)) {}
  const Settings& settings() const { return settings_; }

 private:
  Settings settings_;
};

// Reads the settings from the environment and the shared files. Fails only for
// a faulty configuration; a missing region or missing credentials are no fault.
std::expected<std::shared_ptr<Session>, core::ErrorPtr> create_session();

}  // namespace aws
