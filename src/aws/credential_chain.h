// The credential source that session creation fixes: the environment's static
// credentials, a web identity, the selected profile, or the fallback of the
// container credentials endpoint and the instance metadata service.
#pragma once

#include <expected>
#include <memory>

#include "aws/credentials.h"
#include "aws/env_config.h"
#include "aws/http.h"
#include "aws/shared_files.h"
#include "aws/sts.h"

namespace aws {

// Credentials given once; never refreshed. Empty credentials fail every
// retrieve() with "EmptyStaticCreds".
class StaticCredentialsProvider : public CredentialsProvider {
 public:
  explicit StaticCredentialsProvider(Credentials creds) : creds_(std::move(creds)) {}
  std::expected<Credentials, core::ErrorPtr> retrieve(
      const std::shared_ptr<core::Context>& ctx) override;
  const Credentials& credentials() const { return creds_; }

 private:
  Credentials creds_;
};

// A source that always fails with `error` (a configured source that cannot
// work, found so at start-up).
class FailingProvider : public CredentialsProvider {
 public:
  explicit FailingProvider(core::ErrorPtr error) : error_(std::move(error)) {}
  std::expected<Credentials, core::ErrorPtr> retrieve(
      const std::shared_ptr<core::Context>&) override {
    return std::unexpected(error_);
  }
  const core::ErrorPtr& error() const { return error_; }

 private:
  core::ErrorPtr error_;
};

// The last resort when nothing else is configured: asks `remote` (container
// endpoint or instance metadata) and, when that gives nothing, fails with
// "NoCredentialProviders".
class FallbackProvider : public CredentialsProvider {
 public:
  explicit FallbackProvider(std::shared_ptr<CredentialsProvider> remote)
      : remote_(std::move(remote)) {}
  std::expected<Credentials, core::ErrorPtr> retrieve(
      const std::shared_ptr<core::Context>& ctx) override;
  const std::shared_ptr<CredentialsProvider>& remote() const { return remote_; }

 private:
  std::shared_ptr<CredentialsProvider> remote_;
};

// What the credential sources reach the network with.
struct CredentialClients {
  std::shared_ptr<HttpClient> http;  // container endpoint and instance metadata
  std::shared_ptr<StsClient> sts;
};

// Fixes the credential source. `profile` is the selected profile (null when no
// shared file holds it, or the shared files were passed over). Reads the
// container and instance metadata variables when the fallback applies, and
// writes "Ignoring, HTTP credential provider ..." through the client's logger
// when AWS_CONTAINER_CREDENTIALS_FULL_URI cannot be used. Errors, in this
// order of checking: "WebIdentityErr" (token file without role), the
// credential_source faults ("SharedConfigErr") and a role that would need an
// MFA token.
std::expected<std::shared_ptr<CredentialsProvider>, core::ErrorPtr> resolve_credentials(
    const EnvConfig& env, const SharedProfile* profile, const CredentialClients& clients);

}  // namespace aws
