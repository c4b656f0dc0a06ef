// Role credentials from AWS STS: a role assumed with the credentials of another
// source, and a role assumed with a web identity token.
#pragma once

#include <memory>
#include <string>

#include "aws/credentials.h"
#include "aws/sts.h"

namespace aws {

// The role session name used when none is configured: the current time in
// nanoseconds since 1970, in decimal digits.
std::string default_role_session_name();

// Assumes `request.role_arn` through AssumeRole, signed with the credentials
// that `source` gives, at each retrieve(). An empty role_session_name takes
// default_role_session_name(). The source's failure comes back unchanged.
class AssumeRoleProvider : public CredentialsProvider {
 public:
  AssumeRoleProvider(std::shared_ptr<StsClient> sts, std::shared_ptr<CredentialsProvider> source,
                     AssumeRoleRequest request)
      : sts_(std::move(sts)), source_(std::move(source)), request_(std::move(request)) {}

  std::expected<Credentials, core::ErrorPtr> retrieve(
      const std::shared_ptr<core::Context>& ctx) override;

  const AssumeRoleRequest& request() const { return request_; }
  const std::shared_ptr<CredentialsProvider>& source() const { return source_; }

 private:
  std::shared_ptr<StsClient> sts_;
  std::shared_ptr<CredentialsProvider> source_;
  AssumeRoleRequest request_;
};

// Reads the token file (a regular file of at most kTokenFileLimit bytes) and
// exchanges the token through AssumeRoleWithWebIdentity at each retrieve().
// Errors have the code "WebIdentityErr" ("unable to read file at <path>",
// "failed to retrieve credentials") with the cause.
class WebIdentityProvider : public CredentialsProvider {
 public:
  WebIdentityProvider(std::shared_ptr<StsClient> sts, std::string role_arn,
                      std::string role_session_name, std::string token_file)
      : sts_(std::move(sts)),
        role_arn_(std::move(role_arn)),
        role_session_name_(std::move(role_session_name)),
        token_file_(std::move(token_file)) {}

  std::expected<Credentials, core::ErrorPtr> retrieve(
      const std::shared_ptr<core::Context>& ctx) override;

  const std::string& role_arn() const { return role_arn_; }
  const std::string& token_file() const { return token_file_; }

 private:
  std::shared_ptr<StsClient> sts_;
  std::string role_arn_;
  std::string role_session_name_;
  std::string token_file_;
};

}  // namespace aws
