// Test helpers for reading what the logger wrote.
#pragma once

#include <unistd.h>

#include <cctype>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"

namespace logger::testing {

// While an instance lives, what the logger writes is kept here instead of
// being written: standard error's lines, standard output's, and so on by file
// descriptor. One at a time, made while nothing else logs.
class LogSink {
 public:
  LogSink() {
    previous_ = replace_sink([this](int fd, std::string_view text) {
      std::lock_guard guard(mu_);
      written_[fd].append(text);
    });
  }
  ~LogSink() { replace_sink(std::move(previous_)); }
  LogSink(const LogSink&) = delete;
  LogSink& operator=(const LogSink&) = delete;

  // What was written to `fd` so far.
  std::string text(int fd = STDERR_FILENO) const {
    std::lock_guard guard(mu_);
    auto it = written_.find(fd);
    return it == written_.end() ? std::string() : it->second;
  }
  std::string standard_output() const { return text(STDOUT_FILENO); }
  std::string standard_error() const { return text(STDERR_FILENO); }

 private:
  Sink previous_;
  mutable std::mutex mu_;
  std::map<int, std::string> written_;
};

// True when `text` starts with "YYYY/MM/DD hh:mm:ss ".
inline bool has_header(const std::string& text) {
  static constexpr std::string_view shape = "0000/00/00 00:00:00 ";
  if (text.size() < shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == '0' ? !std::isdigit(static_cast<unsigned char>(text[i]))
                        : text[i] != shape[i]) {
      return false;
    }
  }
  return true;
}

// The lines of `text`, without their line feeds.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace logger::testing
