// The fatal failure of start-up.
#pragma once

#include <string_view>

namespace lambda {

// The fatal failure of start-up (exit status 2; compare exit_failure() of the
// runtime, exit status 1). Writes "panic: ", `text` unchanged, a line feed, an empty line and the
// stack trace of the calling task to standard error, then ends the process with exit status 2 at
// once.
[[noreturn]] void panic(std::string_view text);

}  // namespace lambda
