// The wall clock that the AWS client signs with; tests may replace it.
#pragma once

#include <chrono>

namespace aws::clock {

using TimePoint = std::chrono::system_clock::time_point;

// The current time, from the replacement when one is set.
TimePoint now();

// Replaces the clock (null restores the system clock). For tests only; not
// safe to change while calls are under way.
void set_for_testing(TimePoint (*replacement)());

}  // namespace aws::clock
