/*
 * Builds the process-wide AWS session and Step Functions client once at start-up, and stops the
 * process if configuration fails.
 */
#include "trigger/init.h"

#include "lambda/panic.h"

std::shared_ptr<aws::Session> awsSession;
std::shared_ptr<aws::StepFunctionsClient> stepFunctionsClient;

void init() {
  auto session = aws::create_session();
  if (!session) lambda::panic(session.error() ? session.error()->text() : "");
  awsSession = std::move(*session);
  stepFunctionsClient = std::make_shared<aws::StepFunctionsClient>(awsSession);
}
