/*
 * A death test: panic runs in a child process, and the test checks its exit status 2 and the start
 * of its standard error.
 */
#include "lambda/panic.h"

#include <gtest/gtest.h>

namespace lambda {
namespace {

TEST(PanicDeathTest, WritesTextEmptyLineAndStackThenExitsWith2) {
  EXPECT_EXIT(panic("failed to load\ncaused by: x"), ::testing::ExitedWithCode(2),
              "^panic: failed to load\ncaused by: x\n\nstart-up task \\[running\\]:\n.*panic");
}

}  // namespace
}  // namespace lambda
