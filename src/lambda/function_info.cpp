#include "lambda/function_info.h"

#include <cstdlib>

namespace lambda {
namespace {

std::string read_env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Filled during static initialisation, before main and init run.
const std::string function_name_value = read_env("AWS_LAMBDA_FUNCTION_NAME");

}  // namespace

const std::string& function_name() { return function_name_value; }

}  // namespace lambda
