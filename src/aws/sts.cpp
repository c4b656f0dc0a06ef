/*
 * Builds the two STS query-protocol requests, sends them through a ServiceClient and turns the XML
 * replies into Credentials or errors. sts_endpoint chooses the URL and signing region. The
 * StsClient constructor parses that URL once for its ServiceClient. Each action writes a
 * form-encoded body with its parameters in name order and hands it to call(). call() passes a
 * callback that fills a local Credentials through read_sts_reply, and returns those credentials
 * only when the ServiceClient reports success.
 */
#include "aws/sts.h"

#include <array>
#include <pugixml.hpp>

#include "aws/endpoints.h"
#include "aws/error.h"
#include "aws/expiration.h"
#include "aws/sigv4.h"

namespace aws {
namespace {

// Regions that, in legacy mode, send STS requests to the global endpoint.
constexpr std::array<std::string_view, 16> kLegacyGlobalRegions = {
    "ap-northeast-1", "ap-south-1",   "ap-southeast-1", "ap-southeast-2",
    "aws-global",     "ca-central-1", "eu-central-1",   "eu-north-1",
    "eu-west-1",      "eu-west-2",    "eu-west-3",      "sa-east-1",
    "us-east-1",      "us-east-2",    "us-west-1",      "us-west-2"};

// Always paired with the signing region us-east-1, whatever region the caller has.
constexpr std::string_view kGlobalUrl = "https://sts.amazonaws.com";

// Linear, case-sensitive exact match over the table; "EU-WEST-1" does not match.
bool is_legacy_global(std::string_view region) {
  for (auto r : kLegacyGlobalRegions) {
    if (r == region) return true;
  }
  return false;
}

// Wraps `cause` as a TextError under a RequestFailure with the code SerializationError, the
// reply's status and the request id known so far.
core::ErrorPtr serialization_error(std::string message, const HttpResponse& reply,
                                   std::string request_id, std::string cause) {
  return core::make_error<RequestFailure>("SerializationError", std::move(message), reply.status,
                                          std::move(request_id),
                                          core::make_error<core::TextError>(std::move(cause)));
}

// Yields an empty string when the child or its text is missing, because pugixml returns an empty
// string for null nodes.
std::string child_text(const pugi::xml_node& node, const char* name) {
  return node.child(name).text().as_string();
}

// The parse result stays inside the expected and is not checked here, so the StsClient constructor
// never fails on a bad address.
std::expected<Url, core::ErrorPtr> endpoint_url(const std::string& url) { return Url::parse(url); }

}  // namespace

StsEndpoint sts_endpoint(const std::optional<std::string>& region, StsEndpoints mode,
                         const std::string& override_url) {
  // With no region, signing falls back to us-east-1. An override URL keeps the caller's region for
  // signing.
  std::string signing = region.value_or("us-east-1");
  // An override wins over both mode and region.
  if (!override_url.empty()) return {override_url, signing};
  // Example: eu-west-1 in legacy mode goes to the global URL and signs for us-east-1. The same
  // region in Regional mode gets regional_endpoint("sts", "eu-west-1"). "aws-global" is global in
  // every mode.
  if (!region || (mode != StsEndpoints::Regional && is_legacy_global(*region)) ||
      *region == "aws-global") {
    return {std::string(kGlobalUrl), "us-east-1"};
  }
  return {regional_endpoint("sts", *region), *region};
}

// The reserve only covers unescaped input; each escaped byte takes three characters (":" becomes
// "%3A").
std::string form_encode(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  sigv4::append_encoded(out, value, false);
  return out;
}

std::expected<Credentials, core::ErrorPtr> StsClient::assume_role(
    const std::shared_ptr<core::Context>& ctx, const Credentials& signer,
    const AssumeRoleRequest& request) {
  // The duration is written as given, unchecked; 3600 seconds gives DurationSeconds=3600.
  std::string body =
      "Action=AssumeRole&DurationSeconds=" + std::to_string(request.duration.count());
  // Inserted between DurationSeconds and RoleArn, which keeps the parameters in name order.
  if (!request.external_id.empty()) body += "&ExternalId=" + form_encode(request.external_id);
  body += "&RoleArn=" + form_encode(request.role_arn) +
          "&RoleSessionName=" + form_encode(request.role_session_name) + "&Version=2011-06-15";
  // The caller's credentials sign the request.
  return call(ctx, "AssumeRole", std::move(body), &signer);
}

std::expected<Credentials, core::ErrorPtr> StsClient::assume_role_with_web_identity(
    const std::shared_ptr<core::Context>& ctx, const std::string& role_arn,
    const std::string& role_session_name, const std::string& token) {
  std::string body = "Action=AssumeRoleWithWebIdentity&RoleArn=" + form_encode(role_arn) +
                     "&RoleSessionName=" + form_encode(role_session_name) +
                     "&Version=2011-06-15&WebIdentityToken=" + form_encode(token);
  // std::monostate as the Signer sends the request unsigned: no date, token or Authorization
  // header.
  return call(ctx, "AssumeRoleWithWebIdentity", std::move(body), std::monostate{});
}

// endpoint_ is declared before service_, so it is initialised first and can be read here after
// `endpoint` has been moved into it.
StsClient::StsClient(std::shared_ptr<HttpClient> http, StsEndpoint endpoint)
    : endpoint_(std::move(endpoint)),
      service_(std::move(http),
               ServiceEndpoint{endpoint_url(endpoint_.url), endpoint_.signing_region, "sts"},
               CallPolicy{}) {}

std::expected<Credentials, core::ErrorPtr> StsClient::call(
    const std::shared_ptr<core::Context>& ctx, std::string_view action, std::string body,
    Signer signer) {
  // Filled by the reply callback while service_.call runs, and returned only if that call
  // succeeds.
  Credentials out;
  auto sent =
      service_.call(ctx,
                    CallRequest{.api = action,
                                .content_type = "application/x-www-form-urlencoded; charset=utf-8",
                                .body = std::move(body)},
                    signer, [&](const HttpResponse& reply, const std::string& request_id) {
                      return read_sts_reply(reply, request_id, action, out);
                    });
  if (!sent) return std::unexpected(sent.error());
  return out;
}

ReplyReading read_sts_reply(const HttpResponse& reply, const std::string& header_request_id,
                            std::string_view action, Credentials& out) {
  // Only `result` is set in this function; the other ReplyReading fields keep their defaults.
  ReplyReading r;
  std::string request_id = header_request_id;
  pugi::xml_document doc;
  // Parsed before the status check so that both branches can report the parser's description.
  auto parsed = doc.load_buffer(reply.body.data(), reply.body.size());
  // Any status outside 200–299, including 1xx and 3xx, is read as an error reply.
  if (reply.status < 200 || reply.status > 299) {
    pugi::xml_node root = doc.child("ErrorResponse");
    pugi::xml_node error = root.child("Error");
    // Covers both an unparsable body and a well-formed body without ErrorResponse/Error; the cause
    // says which.
    if (!parsed || !error) {
      r.result = std::unexpected(
          serialization_error("failed to unmarshal error message", reply, request_id,
                              parsed ? "no Error element in the reply" : parsed.description()));
      return r;
    }
    // The header's request id wins; the body's RequestId only fills an empty one.
    if (request_id.empty()) request_id = child_text(root, "RequestId");
    r.result = std::unexpected(core::make_error<RequestFailure>(
        child_text(error, "Code"), child_text(error, "Message"), reply.status, request_id));
    return r;
  }
  const std::string name(action);
  // For AssumeRole the path is AssumeRoleResponse/AssumeRoleResult/Credentials. child() matches on
  // name only, so the xmlns attribute does not matter.
  pugi::xml_node creds =
      doc.child((name + "Response").c_str()).child((name + "Result").c_str()).child("Credentials");
  if (!parsed || !creds) {
    r.result = std::unexpected(
        serialization_error("failed decoding Query response", reply, request_id,
                            parsed ? "no Credentials element in the reply" : parsed.description()));
    return r;
  }
  out.access_key_id = child_text(creds, "AccessKeyId");
  out.secret_access_key = child_text(creds, "SecretAccessKey");
  out.session_token = child_text(creds, "SessionToken");
  auto expires = parse_expiration(child_text(creds, "Expiration"));
  // An empty SessionToken is accepted. `out` already holds the fields read above when this rejects
  // the reply.
  if (out.access_key_id.empty() || out.secret_access_key.empty() || !expires) {
    r.result = std::unexpected(serialization_error("failed decoding Query response", reply,
                                                   request_id, "incomplete Credentials element"));
    return r;
  }
  // Set only once every check has passed.
  out.expires = *expires;
  return r;
}

}  // namespace aws
