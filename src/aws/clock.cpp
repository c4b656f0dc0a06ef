/*
 * Lets tests swap the signing clock through an atomic function pointer that now() reads on every
 * call.
 */
#include "aws/clock.h"

#include <atomic>

namespace aws::clock {
namespace {
std::atomic<TimePoint (*)()> replacement_clock{nullptr};
}  // namespace

TimePoint now() {
  auto fn = replacement_clock.load(std::memory_order_relaxed);
  return fn ? fn() : std::chrono::system_clock::now();
}

void set_for_testing(TimePoint (*replacement)()) { replacement_clock.store(replacement); }

}  // namespace aws::clock
