#include "aws/sts.h"

#include <array>
#include <pugixml.hpp>

#include "aws/endpoints.h"
#include "aws/error.h"
#include "aws/sigv4.h"

namespace aws {
namespace {

// Regions that, in legacy mode, send STS requests to the global endpoint.
constexpr std::array<std::string_view, 16> kLegacyGlobalRegions = {
    "ap-northeast-1", "ap-south-1",   "ap-southeast-1", "ap-southeast-2",
    "aws-global",     "ca-central-1", "eu-central-1",   "eu-north-1",
    "eu-west-1",      "eu-west-2",    "eu-west-3",      "sa-east-1",
    "us-east-1",      "us-east-2",    "us-west-1",      "us-west-2"};

constexpr std::string_view kGlobalUrl = "https://sts.amazonaws.com";

bool is_legacy_global(std::string_view region) {
  for (auto r : kLegacyGlobalRegions) {
    if (r == region) return true;
  }
  return false;
}

core::ErrorPtr serialization_error(std::string message, const HttpResponse& reply,
                                   std::string request_id, std::string cause) {
  return std::make_shared<RequestFailure>("SerializationError", std::move(message), reply.status,
                                          std::move(request_id),
                                          std::make_shared<core::TextError>(std::move(cause)));
}

std::string child_text(const pugi::xml_node& node, const char* name) {
  return node.child(name).text().as_string();
}

}  // namespace

StsEndpoint sts_endpoint(const std::optional<std::string>& region, StsEndpoints mode,
                         const std::string& override_url) {
  std::string signing = region.value_or("us-east-1");
  if (!override_url.empty()) return {override_url, signing};
  if (!region || (mode != StsEndpoints::Regional && is_legacy_global(*region)) ||
      *region == "aws-global") {
    return {std::string(kGlobalUrl), "us-east-1"};
  }
  return {regional_endpoint("sts", *region), *region};
}

std::string form_encode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::expected<Credentials, core::ErrorPtr> StsClient::assume_role(
    const std::shared_ptr<core::Context>& ctx, const Credentials& signer,
    const AssumeRoleRequest& request) {
  std::string body =
      "Action=AssumeRole&DurationSeconds=" + std::to_string(request.duration.count());
  if (!request.external_id.empty()) body += "&ExternalId=" + form_encode(request.external_id);
  body += "&RoleArn=" + form_encode(request.role_arn) +
          "&RoleSessionName=" + form_encode(request.role_session_name) + "&Version=2011-06-15";
  return call(ctx, "AssumeRole", body, &signer);
}

std::expected<Credentials, core::ErrorPtr> StsClient::assume_role_with_web_identity(
    const std::shared_ptr<core::Context>& ctx, const std::string& role_arn,
    const std::string& role_session_name, const std::string& token) {
  std::string body = "Action=AssumeRoleWithWebIdentity&RoleArn=" + form_encode(role_arn) +
                     "&RoleSessionName=" + form_encode(role_session_name) +
                     "&Version=2011-06-15&WebIdentityToken=" + form_encode(token);
  return call(ctx, "AssumeRoleWithWebIdentity", body, nullptr);
}

std::expected<Credentials, core::ErrorPtr> StsClient::call(
    const std::shared_ptr<core::Context>& ctx, const std::string& action, const std::string& body,
    const Credentials* signer) {
  auto url = Url::parse(endpoint_.url);
  if (!url) {
    return std::unexpected(
        std::make_shared<ClientError>("RequestError", "send request failed", url.error()));
  }
  HttpRequest req;
  req.method = "POST";
  req.url = *url;
  req.body = body;
  req.headers = {{"Host", url->authority()},
                 {"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}};
  if (signer) {
    auto now = std::chrono::system_clock::now();
    req.headers.emplace_back("X-Amz-Date", sigv4::amz_date(now));
    if (!signer->session_token.empty()) {
      req.headers.emplace_back("X-Amz-Security-Token", signer->session_token);
    }
    std::string payload_hash = sigv4::sha256_hex(body);
    std::string_view target = url->path;
    auto q = target.find('?');
    sigv4::Request to_sign{req.method, target.substr(0, q),
                           q == std::string_view::npos ? std::string_view{} : target.substr(q + 1),
                           &req.headers, payload_hash};
    auto signature = sigv4::sign(to_sign, *signer, {endpoint_.signing_region, "sts"}, now);
    req.headers.emplace_back("Authorization", signature.authorization);
  }

  auto reply = http_->send(ctx, req);
  if (!reply) {
    if (static_cast<const HttpError&>(*reply.error()).step() == HttpError::Step::Canceled ||
        ctx->done()) {
      return std::unexpected(request_canceled(ctx->err()));
    }
    return std::unexpected(
        std::make_shared<ClientError>("RequestError", "send request failed", reply.error()));
  }

  std::string request_id(reply->header("X-Amzn-Requestid"));
  if (request_id.empty()) request_id = reply->header("X-Amz-Request-Id");
  pugi::xml_document doc;
  auto parsed = doc.load_buffer(reply->body.data(), reply->body.size());
  if (reply->status < 200 || reply->status > 299) {
    pugi::xml_node root = doc.child("ErrorResponse");
    pugi::xml_node error = root.child("Error");
    if (!parsed || !error) {
      return std::unexpected(
          serialization_error("failed to unmarshal error message", *reply, request_id,
                              parsed ? "no Error element in the reply" : parsed.description()));
    }
    if (request_id.empty()) request_id = child_text(root, "RequestId");
    return std::unexpected(std::make_shared<RequestFailure>(
        child_text(error, "Code"), child_text(error, "Message"), reply->status, request_id));
  }
  pugi::xml_node creds = doc.child((action + "Response").c_str())
                             .child((action + "Result").c_str())
                             .child("Credentials");
  if (!parsed || !creds) {
    return std::unexpected(
        serialization_error("failed decoding Query response", *reply, request_id,
                            parsed ? "no Credentials element in the reply" : parsed.description()));
  }
  Credentials out;
  out.access_key_id = child_text(creds, "AccessKeyId");
  out.secret_access_key = child_text(creds, "SecretAccessKey");
  out.session_token = child_text(creds, "SessionToken");
  out.expires = parse_rfc3339(child_text(creds, "Expiration"));
  if (out.access_key_id.empty() || out.secret_access_key.empty() || !out.expires) {
    return std::unexpected(serialization_error("failed decoding Query response", *reply, request_id,
                                               "incomplete Credentials element"));
  }
  return out;
}

}  // namespace aws
