// The AWS client's own logger, used only for its start-up lines.
#pragma once

#include <string_view>

namespace aws {

// Writes one line to standard output, preceded by the local date and time as
// the process-wide logger writes them ("YYYY/MM/DD hh:mm:ss "), in one write.
// A failed write is ignored. Safe for concurrent use.
void client_log(std::string_view message);

}  // namespace aws
