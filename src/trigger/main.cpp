#include "lambda/runtime.h"
#include "trigger/handler.h"
#include "trigger/startup.h"

int main() {
  init();
  lambda::start(handler);
}
