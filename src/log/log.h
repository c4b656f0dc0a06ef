// The process-wide logger: whole lines on standard error, with no levels.
//
// Each line is "YYYY/MM/DD hh:mm:ss " in local time, then the message, then a
// line feed unless the message already ends with one. The clock is read before
// the logger's lock is taken; the line is written in one write(2) while the
// lock is held; a failed write is ignored. Safe for concurrent use.
#pragma once

#include <functional>
#include <string_view>

namespace logger {

// Writes `message` as one line.
void print(std::string_view message);

// Writes `message` as one line of the same form to `fd` under the same lock
// (the AWS client's own logger writes its start-up lines to standard output).
void print_to(int fd, std::string_view message);

// Writes `format` with its one "%s" replaced by `arg`, byte for byte; `arg` is
// never read as a format. "%%" stands for "%".
void printf(std::string_view format, std::string_view arg);

// Writes `text` to `fd` as it is, with no date, time or added line feed, in
// one write under the logger's lock (a bare line of the AWS client, the text
// of a panic).
void write_bare(int fd, std::string_view text);

// Where every text above goes. The default writes it to `fd`, going on after
// EINTR and ignoring a failed write.
using Sink = std::function<void(int fd, std::string_view text)>;

// Replaces the sink (an empty one restores the default) and gives back the one
// it replaces. For tests; not safe while other threads log.
Sink replace_sink(Sink sink);

}  // namespace logger
