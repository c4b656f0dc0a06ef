#include "log/log.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <string>

namespace logger {
namespace {

std::mutex& lock() {
  static std::mutex mu;
  return mu;
}

// Writes all of `text` to `fd` in as few writes as the kernel allows.
void write_to_fd(int fd, std::string_view text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a failed write is ignored
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// Replaced only by tests, while nothing else logs.
Sink& sink() {
  static Sink current;
  return current;
}

void emit(int fd, std::string_view text) {
  std::lock_guard guard(lock());
  if (sink()) {
    sink()(fd, text);
  } else {
    write_to_fd(fd, text);
  }
}

// "YYYY/MM/DD hh:mm:ss " for the current local time; the year is padded to at
// least four digits. The text of the last second is kept per thread: most
// lines share their second with the one before.
std::string header() {
  struct Kept {
    std::time_t second = -1;
    char text[64];
    std::size_t size = 0;
  };
  thread_local Kept kept;
  const std::time_t now = std::time(nullptr);
  if (now != kept.second) {
    std::tm local{};
    localtime_r(&now, &local);
    long long year = static_cast<long long>(local.tm_year) + 1900;
    int n =
        std::snprintf(kept.text, sizeof kept.text, "%04lld/%02d/%02d %02d:%02d:%02d ", year,
                      local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    kept.size = n > 0 ? std::min(static_cast<std::size_t>(n), sizeof kept.text - 1) : 0;
    kept.second = now;
  }
  return std::string(kept.text, kept.size);
}

void write_line(int fd, std::string line) {
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  emit(fd, line);
}

}  // namespace

void write_bare(int fd, std::string_view text) { emit(fd, text); }

Sink replace_sink(Sink replacement) {
  std::lock_guard guard(lock());
  Sink old = std::move(sink());
  sink() = std::move(replacement);
  return old;
}

void print(std::string_view message) { print_to(STDERR_FILENO, message); }

void print_to(int fd, std::string_view message) {
  std::string line = header();
  line.append(message);
  write_line(fd, std::move(line));
}

void printf(std::string_view format, std::string_view arg) {
  std::string line = header();
  line.reserve(line.size() + format.size() + arg.size() + 1);
  for (std::size_t i = 0; i < format.size(); ++i) {
    // The text up to the next '%' as it is.
    const std::size_t percent = std::min(format.find('%', i), format.size());
    line.append(format.substr(i, percent - i));
    i = percent;
    if (i == format.size()) break;
    if (i + 1 < format.size()) {
      if (format[i + 1] == 's') {
        line.append(arg);
        ++i;
        continue;
      }
      if (format[i + 1] == '%') {
        line.push_back('%');
        ++i;
        continue;
      }
    }
    line.push_back(format[i]);
  }
  write_line(STDERR_FILENO, std::move(line));
}

}  // namespace logger
