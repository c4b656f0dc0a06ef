/*
 * Builds the credentials provider that a session uses, checking sources in a fixed order: static
 * credentials from the environment, then a web identity from the environment, then the selected
 * profile, or an empty profile when none is given. from_profile follows a profile's chain of
 * source profiles and picks one base source for each profile. When role_arn is set, it wraps that
 * source in an AssumeRoleProvider. Any base source other than static credentials is first put
 * behind a CachedProvider, so renewing the role reuses the source's credentials. remote_provider
 * reads the container and instance metadata variables each time it is called.
 */
#include "aws/credential_chain.h"

#include "aws/assume_role.h"
#include "aws/client_log.h"
#include "aws/container_credentials.h"
#include "aws/credentials_cache.h"
#include "aws/error.h"
#include "aws/instance_metadata.h"
#include "aws/process_credentials.h"
#include "core/ascii.h"

namespace aws {
namespace {

using ProviderResult = std::expected<std::shared_ptr<CredentialsProvider>, core::ErrorPtr>;

// Holds what a role's source gives until it expires, so that renewing the
// role does not fetch the source again each time.
class CachedProvider : public CredentialsProvider {
 public:
  // source_ is declared before cache_, so it is initialised from the copy of source before the
  // cache takes the moved pointer; with the declarations swapped, source_ would receive a
  // moved-from null.
  explicit CachedProvider(std::shared_ptr<CredentialsProvider> source)
      : source_(source), cache_(std::move(source)) {}
  std::expected<Credentials, core::ErrorPtr> retrieve(
      const std::shared_ptr<core::Context>& ctx) override {
    // Held, unexpired credentials come back without calling the source again.
    return cache_.get(ctx);
  }

 private:
  std::shared_ptr<CredentialsProvider> source_;
  CredentialsCache cache_;
};

// The container endpoint or the instance metadata service, as the environment
// says now.
std::shared_ptr<CredentialsProvider> remote_provider(const CredentialClients& clients) {
  // The full URI takes precedence over the relative one, and the instance metadata service is used
  // only when neither variable is set.
  if (auto full = env_value("AWS_CONTAINER_CREDENTIALS_FULL_URI")) {
    // An unusable full URI does not fall through to the relative URI or to instance metadata: the
    // returned provider fails every retrieve with CredentialsEndpointError, and the reason is
    // logged each time this function builds it.
    if (auto usable = check_full_uri(*full); !usable) {
      const std::string reason = usable.error()->text();
      client_log("Ignoring, HTTP credential provider " + reason);
      return std::make_shared<FailingProvider>(
          std::make_shared<ClientError>("CredentialsEndpointError", reason));
    }
    // A missing authorization token is passed on as an empty string.
    return std::make_shared<ContainerCredentialsProvider>(
        clients.http, *full, env_value("AWS_CONTAINER_AUTHORIZATION_TOKEN").value_or(""));
  }
  if (auto relative = env_value("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI")) {
    // The relative URI is appended to kContainerCredentialsHost with no separator inserted between
    // them.
    return std::make_shared<ContainerCredentialsProvider>(
        clients.http, std::string(kContainerCredentialsHost) + *relative,
        env_value("AWS_CONTAINER_AUTHORIZATION_TOKEN").value_or(""));
  }
  // Only a case-insensitive "true" disables the service. For example, "TRUE" disables it, while
  // "1" or an unset variable leaves it enabled.
  const bool disabled =
      core::ascii::iequals(env_value("AWS_EC2_METADATA_DISABLED").value_or(""), "true");
  return std::make_shared<InstanceMetadataProvider>(
      clients.http,
      env_value("AWS_EC2_METADATA_SERVICE_ENDPOINT")
          .value_or(std::string(InstanceMetadataProvider::kDefaultEndpoint)),
      disabled);
}

std::shared_ptr<CredentialsProvider> web_identity(const CredentialClients& clients,
                                                  const std::string& role_arn,
                                                  const std::string& session_name,
                                                  const std::string& token_file) {
  return std::make_shared<WebIdentityProvider>(clients.sts, role_arn, session_name, token_file);
}

// The names are compared case-sensitively. "Environment" with no env.creds yields empty static
// credentials, which fail later at retrieve with EmptyStaticCreds rather than failing here.
ProviderResult from_credential_source(const EnvConfig& env, const SharedProfile& p,
                                      const CredentialClients& clients) {
  if (p.credential_source == "Environment") {
    return std::make_shared<StaticCredentialsProvider>(env.creds.value_or(Credentials{}));
  }
  if (p.credential_source == "Ec2InstanceMetadata") return remote_provider(clients);
  if (p.credential_source == "EcsContainer") {
    // Only the relative URI variable is checked here; if the full URI is also set, remote_provider
    // still uses the full one.
    if (!env_value("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI")) {
      return std::unexpected(
          std::make_shared<ClientError>("SharedConfigErr",
                                        "EcsContainer was specified as the credential_source, but "
                                        "'AWS_CONTAINER_CREDENTIALS_RELATIVE_URI' was not set"));
    }
    return remote_provider(clients);
  }
  return std::unexpected(std::make_shared<ClientError>(
      "SharedConfigErr",
      "credential source values must be EcsContainer, Ec2InstanceMetadata, or Environment"));
}

// The branches are tried in order, so a profile that names a source profile ignores its own static
// credentials, process, credential_source and web identity settings.
ProviderResult from_profile(const EnvConfig& env, const SharedProfile& p,
                            const CredentialClients& clients) {
  ProviderResult source;
  if (p.source) {
    source = from_profile(env, *p.source, clients);
  } else if (p.creds) {
    source = std::make_shared<StaticCredentialsProvider>(*p.creds);
  } else if (!p.credential_process.empty()) {
    source = std::make_shared<ProcessCredentialsProvider>(p.credential_process);
  } else if (!p.credential_source.empty()) {
    source = from_credential_source(env, p, clients);
  } else if (!p.web_identity_token_file.empty()) {
    // The web identity's own role; role_arn is not assumed a second time.
    if (p.role_arn.empty()) {
      return std::unexpected(
          std::make_shared<ClientError>("WebIdentityErr", "role ARN is not set"));
    }
    return web_identity(clients, p.role_arn, p.role_session_name, p.web_identity_token_file);
  } else {
    // With no explicit source, any failure of the remote provider that is not a context ending
    // becomes NoCredentialProviders.
    source = std::make_shared<FallbackProvider>(remote_provider(clients));
  }
  // An error from the source chain, such as a bad credential_source, is passed up unchanged, and a
  // profile without role_arn uses its source directly.
  if (!source || p.role_arn.empty()) return source;

  // MFA is checked only once a role is to be assumed, so mfa_serial without role_arn has no
  // effect.
  if (!p.mfa_serial.empty()) {
    return std::unexpected(std::make_shared<ClientError>(
        "AssumeRoleTokenProviderNotSetError",
        "assume role with MFA enabled, but no MFA token provider is set"));
  }
  AssumeRoleRequest request;
  request.role_arn = p.role_arn;
  request.role_session_name = p.role_session_name;
  request.external_id = p.external_id;
  // A duration under 960 seconds is ignored and leaves request.duration untouched; for example,
  // 900 is dropped and 3600 gives one hour.
  if (p.duration_seconds && *p.duration_seconds >= 960) {
    request.duration = std::chrono::seconds(*p.duration_seconds);
  }
  std::shared_ptr<CredentialsProvider> signer = *source;
  // Static credentials go to the role provider directly, since they are never refreshed; every
  // other source is wrapped in a cache first.
  if (!dynamic_cast<StaticCredentialsProvider*>(signer.get())) {
    signer = std::make_shared<CachedProvider>(std::move(signer));
  }
  return std::make_shared<AssumeRoleProvider>(clients.sts, std::move(signer), std::move(request));
}

}  // namespace

std::expected<Credentials, core::ErrorPtr> StaticCredentialsProvider::retrieve(
    const std::shared_ptr<core::Context>&) {
  // Both the key id and the secret must be non-empty, while the session token may be empty.
  if (creds_.access_key_id.empty() || creds_.secret_access_key.empty()) {
    return std::unexpected(
        std::make_shared<ClientError>("EmptyStaticCreds", "static credentials are empty"));
  }
  return creds_;
}

std::expected<Credentials, core::ErrorPtr> FallbackProvider::retrieve(
    const std::shared_ptr<core::Context>& ctx) {
  auto creds = remote_->retrieve(ctx);
  if (creds) return creds;
  // If the remote source failed because the context ended, the caller gets RequestCanceled; any
  // other failure is replaced by NoCredentialProviders, and its cause is dropped.
  if (ctx->done()) return std::unexpected(request_canceled(ctx->err()));
  return std::unexpected(no_credential_providers());
}

std::expected<std::shared_ptr<CredentialsProvider>, core::ErrorPtr> resolve_credentials(
    const EnvConfig& env, const SharedProfile* profile, const CredentialClients& clients) {
  // Static credentials from the environment outrank everything else, including a web identity
  // token file in the environment.
  if (env.creds) return std::make_shared<StaticCredentialsProvider>(*env.creds);
  if (!env.web_identity_token_file.empty()) {
    if (env.role_arn.empty()) {
      return std::unexpected(
          std::make_shared<ClientError>("WebIdentityErr", "role ARN is not set"));
    }
    return web_identity(clients, env.role_arn, env.role_session_name, env.web_identity_token_file);
  }
  static const SharedProfile kNoProfile;
  // A missing profile counts as an empty one, which reaches the remote fallback in from_profile.
  return from_profile(env, profile ? *profile : kNoProfile, clients);
}

}  // namespace aws
