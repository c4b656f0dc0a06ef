// The AWS Step Functions client (API version 2016-11-23, JSON 1.0 protocol).
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "aws/session.h"
#include "core/context.h"
#include "core/error.h"

namespace aws {

struct StartExecutionInput {
  std::optional<std::string> input;
  std::optional<std::string> name;
  std::optional<std::string> stateMachineArn;
};

struct StartExecutionOutput {
  // Absent when a successful reply lacks it.
  std::optional<std::string> executionArn;
};

// Built once from a session, with no options of its own; safe for concurrent
// calls, which share its connections, credential cache and retry randomness.
class StepFunctionsClient {
 public:
  explicit StepFunctionsClient(std::shared_ptr<Session> session);
  ~StepFunctionsClient();

  // Starts one execution. Checks the region, then the request, then signs and
  // sends, retrying as the client's retry rules say, all within `ctx`.
  std::expected<StartExecutionOutput, core::ErrorPtr> StartExecution(
      const std::shared_ptr<core::Context>& ctx, const StartExecutionInput& request);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace aws
