/*
 * Implements the two STS role providers. AssumeRoleProvider first asks its source provider for
 * signing credentials and then calls AssumeRole with a copy of its stored request.
 * WebIdentityProvider reads the token file again at every retrieve and exchanges it through
 * AssumeRoleWithWebIdentity. Both fill an empty session name with the current time in nanoseconds.
 */
#include "aws/assume_role.h"

#include "aws/error.h"
#include "aws/setting_file.h"

namespace aws {

std::string default_role_session_name() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

std::expected<Credentials, core::ErrorPtr> AssumeRoleProvider::retrieve(
    const std::shared_ptr<core::Context>& ctx) {
  auto signer = source_->retrieve(ctx);
  if (!signer) return std::unexpected(signer.error());
  // A copy, so the stored request keeps its empty name and each retrieve gets a fresh time-based
  // session name instead of reusing the first one.
  AssumeRoleRequest request = request_;
  if (request.role_session_name.empty()) request.role_session_name = default_role_session_name();
  return sts_->assume_role(ctx, *signer, request);
}

std::expected<Credentials, core::ErrorPtr> WebIdentityProvider::retrieve(
    const std::shared_ptr<core::Context>& ctx) {
  auto token = read_setting_file(token_file_, kTokenFileLimit);
  if (!token) {
    return core::fail_with<ClientError>("WebIdentityErr", "unable to read file at " + token_file_,
                                        token.error());
  }
  std::string session =
      role_session_name_.empty() ? default_role_session_name() : role_session_name_;
  auto creds = sts_->assume_role_with_web_identity(ctx, role_arn_, session, *token);
  if (!creds) {
    // When the context has ended, the STS error goes back unwrapped, not as a WebIdentityErr.
    if (ctx->done()) return std::unexpected(creds.error());
    return std::unexpected(std::make_shared<ClientError>(
        "WebIdentityErr", "failed to retrieve credentials", creds.error()));
  }
  return creds;
}

}  // namespace aws
