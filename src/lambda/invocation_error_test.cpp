/*
 * Checks frame_path. It keeps one path element per slash in the function name, plus two. It gives
 * back the whole file path when there are fewer elements, including a rooted or empty path.
 */
#include "lambda/invocation_error.h"

#include <gtest/gtest.h>

namespace lambda {
namespace {

TEST(FramePath, KeepsTwoMoreElementsThanTheNameHasSlashes) {
  struct Case {
    const char* function;
    const char* file;
    const char* path;
  };
  for (const auto& c : {
           Case{"alpha/queue.Worker.Run", "/build/src/alpha/queue/worker.src",
                "alpha/queue/worker.src"},
           Case{"alpha.Start", "/build/src/alpha/start.src", "alpha/start.src"},
           Case{"tool.Main", "start.src", "start.src"},
           Case{"handler", "/work/main/src/trigger/handler.cpp", "trigger/handler.cpp"},
           Case{"f", "trigger/handler.cpp", "trigger/handler.cpp"},
           Case{"f", "/handler.cpp", "/handler.cpp"},
           Case{"f", "", ""},
       }) {
    EXPECT_EQ(frame_path(c.function, c.file), c.path) << c.function << " " << c.file;
  }
}

}  // namespace
}  // namespace lambda
