#include "lambda/panic.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "lambda/fault_trace.h"

namespace lambda {
namespace {

void write_all(const std::string& text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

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
  write_all(out);
  std::_Exit(2);
}

}  // namespace lambda
