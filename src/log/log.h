// The process-wide logger: whole lines on standard error, with no levels.
//
// Each line is "YYYY/MM/DD hh:mm:ss " in local time, then the message, then a
// line feed unless the message already ends with one. The clock is read before
// the logger's lock is taken; the line is written in one write(2) while the
// lock is held; a failed write is ignored. Safe for concurrent use.
#pragma once

#include <string_view>

namespace logger {

// Writes `message` as one line.
void print(std::string_view message);

// Writes `message` as one line of the same form to `fd` under the same lock
// (the AWS client's own logger writes its start-up lines to standard output).
void print_to(int fd, std::string_view message);

// Writes all of `text` to `fd` in as few writes as the kernel allows, going on
// after EINTR; a failed write is ignored. Takes no lock.
void write_all(int fd, std::string_view text);

// Writes `format` with its one "%s" replaced by `arg`, byte for byte; `arg` is
// never read as a format. "%%" stands for "%".
void printf(std::string_view format, std::string_view arg);

}  // namespace logger
