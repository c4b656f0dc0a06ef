// The invocation handler: starts one Step Functions execution per S3 event
// notification.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "core/context.h"
#include "core/error.h"
#include "json/record.h"
#include "trigger/bucket_event.h"

// The answer in the shape of an API Gateway proxy-integration response.
struct ProxyResponse {
  std::int64_t statusCode = 0;
  std::optional<json::StringMap> headers;
  std::string body;
  bool isBase64Encoded = false;

  static constexpr std::string_view type_name = "ProxyResponse";
  static constexpr auto fields = std::tuple{
      json::field("statusCode", &ProxyResponse::statusCode),
      json::field("headers", &ProxyResponse::headers), json::field("body", &ProxyResponse::body),
      json::field("isBase64Encoded", &ProxyResponse::isBase64Encoded, json::omit_empty)};
  friend bool operator==(const ProxyResponse&, const ProxyResponse&) = default;
};

// Writes `event` as JSON (null when absent), logs "Processing <function name>",
// starts one execution of the state machine that STATE_MACHINE_ARN names (read
// on each call) with that JSON as input, through stepFunctionsClient and
// within a child of `ctx` that is cancelled on return. On success it logs
// "Started State Machine execution | ARN: <arn>" and returns status 200 with
// the JSON as body; on failure it returns an empty response and the client's
// error unchanged. Safe to run for several invocations at once.
std::pair<ProxyResponse, core::ErrorPtr> handler(const std::shared_ptr<core::Context>& ctx,
                                                 const std::optional<BucketEvent>& event);
