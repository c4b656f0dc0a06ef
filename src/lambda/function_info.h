// The function runtime's process-wide values, filled from the environment
// once, before init runs.
#pragma once

#include <string>

namespace lambda {

// The function name from AWS_LAMBDA_FUNCTION_NAME, empty when unset.
const std::string& function_name();

}  // namespace lambda
