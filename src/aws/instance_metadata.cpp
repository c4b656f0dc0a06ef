#include "aws/instance_metadata.h"

#include "aws/credentials_document.h"
#include "aws/error.h"
#include "aws/expiration.h"

namespace aws {
namespace {

constexpr auto kRequestTimeout = std::chrono::seconds(1);
constexpr std::string_view kCredentialsPath = "/latest/meta-data/iam/security-credentials/";

core::ErrorPtr role_error(std::string message, core::ErrorPtr cause) {
  return std::make_shared<ClientError>("EC2RoleRequestError", std::move(message), std::move(cause));
}

// One request to the service, ending after kRequestTimeout at the latest.
std::expected<HttpResponse, core::ErrorPtr> exchange(HttpClient& http,
                                                     const std::shared_ptr<core::Context>& ctx,
                                                     const std::string& endpoint,
                                                     std::string_view method, std::string_view path,
                                                     Headers headers) {
  auto url = Url::parse(endpoint + std::string(path));
  if (!url) {
    return std::unexpected(send_request_failed(url.error()));
  }
  HttpRequest req;
  req.method = std::string(method);
  req.url = *url;
  req.headers = std::move(headers);
  auto limited = core::Context::with_deadline(ctx, core::Context::Clock::now() + kRequestTimeout);
  auto reply = http.send(limited, req);
  if (!reply) {
    if (ctx->done()) return std::unexpected(request_canceled(ctx->err()));
    return std::unexpected(send_request_failed(reply.error()));
  }
  if (reply->status < 200 || reply->status > 299) {
    return std::unexpected(std::make_shared<RequestFailure>(
        "EC2MetadataError", "failed to make EC2Metadata request", reply->status, ""));
  }
  return std::move(*reply);
}

}  // namespace

std::expected<Credentials, core::ErrorPtr> InstanceMetadataProvider::retrieve(
    const std::shared_ptr<core::Context>& ctx) {
  if (disabled_) {
    return std::unexpected(role_error(
        "no EC2 instance role found",
        std::make_shared<ClientError>("EC2MetadataError",
                                      "EC2 IMDS access disabled via AWS_EC2_METADATA_DISABLED")));
  }
  std::string endpoint = endpoint_;
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();

  // A session token first; a service that refuses tokens is asked without one.
  Headers auth;
  auto token = exchange(*http_, ctx, endpoint, "PUT", "/latest/api/token",
                        {{"X-aws-ec2-metadata-token-ttl-seconds", "21600"}});
  if (token) {
    auth.emplace_back("X-aws-ec2-metadata-token", token->body);
  } else {
    auto* failure = dynamic_cast<const RequestFailure*>(token.error().get());
    int status = failure && failure->status() ? *failure->status() : 0;
    if (status != 403 && status != 404 && status != 405) {
      if (ctx->done()) return std::unexpected(token.error());
      return std::unexpected(role_error("no EC2 instance role found", token.error()));
    }
  }

  auto roles = exchange(*http_, ctx, endpoint, "GET", kCredentialsPath, auth);
  if (!roles) {
    if (ctx->done()) return std::unexpected(roles.error());
    return std::unexpected(role_error("no EC2 instance role found", roles.error()));
  }
  std::string role = roles->body.substr(0, roles->body.find('\n'));
  while (!role.empty() && (role.back() == '\r' || role.back() == ' ')) role.pop_back();
  if (role.empty()) {
    return std::unexpected(role_error("no EC2 instance role found", nullptr));
  }

  auto reply = exchange(*http_, ctx, endpoint, "GET", std::string(kCredentialsPath) + role, auth);
  if (!reply) {
    if (ctx->done()) return std::unexpected(reply.error());
    return std::unexpected(
        role_error("failed to get " + role + " EC2 instance role credentials", reply.error()));
  }
  auto doc = CredentialsDocument::parse(reply->body).value_or(CredentialsDocument{});
  if (doc.Code != "Success") {
    return std::unexpected(
        role_error("failed to get " + role + " EC2 instance role credentials",
                   std::make_shared<ClientError>("EC2RoleRequestError",
                                                 "the service answered without success")));
  }
  // Credentials whose expiry cannot be read are held as if they never expired.
  Credentials creds{std::move(doc.AccessKeyId), std::move(doc.SecretAccessKey),
                    std::move(doc.Token), std::nullopt};
  if (auto expires = parse_expiration(doc.Expiration)) creds.expires = *expires;
  if (creds.access_key_id.empty() || creds.secret_access_key.empty()) {
    return std::unexpected(role_error(
        "failed to get " + role + " EC2 instance role credentials",
        std::make_shared<ClientError>("SerializationError", "failed to decode credentials")));
  }
  return creds;
}

}  // namespace aws
