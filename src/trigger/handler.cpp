#include "trigger/handler.h"

#include <cstdlib>

#include "json/writer.h"
#include "lambda/function_info.h"
#include "log/log.h"
#include "trigger/init.h"

namespace {

// Cancels the derived context however handler is left.
struct CancelOnExit {
  core::Context::CancelFn cancel;
  ~CancelOnExit() { cancel(); }
};

}  // namespace

std::pair<ProxyResponse, core::ErrorPtr> handler(const std::shared_ptr<core::Context>& ctx,
                                                 const std::optional<BucketEvent>& event) {
  auto [call_ctx, cancel] = core::Context::with_cancel(ctx);
  CancelOnExit cancel_on_exit{std::move(cancel)};

  auto text = json::write(event);
  if (!text) return {ProxyResponse{}, text.error()};

  logger::printf("Processing %s", lambda::function_name());

  const char* arn = std::getenv("STATE_MACHINE_ARN");
  aws::StartExecutionInput request;
  request.stateMachineArn = arn ? arn : "";
  request.input = *text;

  auto result = stepFunctionsClient->StartExecution(call_ctx, request);
  if (!result) return {ProxyResponse{}, std::move(result.error())};

  // A successful reply always names the execution; should one not, the
  // execution was still started, so the invocation succeeds with an empty ARN.
  logger::printf("Started State Machine execution | ARN: %s", result->executionArn.value_or(""));
  ProxyResponse response;
  response.statusCode = 200;
  response.body = std::move(*text);
  return {std::move(response), nullptr};
}
