/*
 * Routes the AWS client's log lines to the process logger's writer on standard output.
 */
#include "aws/client_log.h"

#include <unistd.h>

#include "log/log.h"

namespace aws {

void client_log(std::string_view message) { logger::print_to(STDOUT_FILENO, message); }

}  // namespace aws
