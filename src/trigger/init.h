// The process-wide AWS session and Step Functions client, and start-up.
#pragma once

#include <memory>

#include "aws/session.h"
#include "aws/step_functions.h"

// Written once by init(), before the first invocation; only read afterwards.
extern std::shared_ptr<aws::Session> awsSession;
extern std::shared_ptr<aws::StepFunctionsClient> stepFunctionsClient;

// Creates awsSession and stepFunctionsClient from the environment. On a faulty
// AWS configuration it writes "panic: " and the error's text to standard error
// and ends the process with exit status 2.
void init();
