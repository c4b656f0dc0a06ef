/*
 * Builds the whole report in one string, with "?" for a frame without a file, and writes it in one
 * call; std::_Exit then ends the process at once, with no atexit handlers or static destructors.
 */
#include "lambda/panic.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "lambda/fault_trace.h"
#include "log/log.h"

namespace lambda {

void panic(std::string_view text) {
  std::string out = "panic: ";
  out.append(text);
  out += "\n\n";
  out += "start-up task [running]:\n";
  for (const auto& frame : symbolize(current_stack(64), 64)) {
    out += frame.function;
    out += "\n\t";
    out += frame.file.empty() ? "?" : frame.file;
    out += ':';
    out += std::to_string(frame.line);
    out += '\n';
  }
  logger::write_bare(STDERR_FILENO, out);
  std::_Exit(2);
}

}  // namespace lambda
