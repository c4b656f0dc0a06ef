// The AWS Step Functions client (API version 2016-11-23, JSON 1.0 protocol),
// of which one operation is used: StartExecution.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "aws/session.h"
#include "aws/start_execution.h"
#include "core/context.h"
#include "core/error.h"

namespace aws {

// Built once from a session, with no options of its own; safe for concurrent
// calls, which share its connections, credential cache and retry randomness.
class StepFunctionsClient {
 public:
  explicit StepFunctionsClient(std::shared_ptr<Session> session);
  ~StepFunctionsClient();

  // Starts one execution. Checks the region ("MissingRegion"), then the
  // request (validate()), then signs and sends it to the endpoint (the
  // session's AWS_ENDPOINT_URL_SFN, else AWS_ENDPOINT_URL, else the table's
  // for "states" in the region), trying it up to 4 times by the retry rules,
  // all within `ctx`. Replies are read by read_start_execution_reply().
  std::expected<StartExecutionOutput, core::ErrorPtr> StartExecution(
      const std::shared_ptr<core::Context>& ctx, const StartExecutionInput& request);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace aws
