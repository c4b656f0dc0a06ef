// The strands in which the loop runs each waiter's work: shared by the loop
// (loop.cpp) and the waits built on it (loop_waits.cpp).
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace core::loop::detail {

using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

// The strand of the caller's waits: its task's, or off a task its thread's.
// The actions of the caller's CancelOnEnd guards run in it too.
const Strand& waiter_strand();

}  // namespace core::loop::detail
