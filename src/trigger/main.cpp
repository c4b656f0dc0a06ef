/*
 * Sets up the AWS client first, then hands handler to the Lambda runtime.
 */
#include "lambda/runtime.h"
#include "trigger/handler.h"
#include "trigger/init.h"

int main() {
  init();
  lambda::start(handler);
}
