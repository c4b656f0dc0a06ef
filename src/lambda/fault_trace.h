// Stack traces of faults, taken where the fault is raised.
//
// A C++ exception gives up its stack before any catch runs, so the stack is
// taken at the throw: every throw in code that has armed the capture stores
// the return points of that moment in a buffer of the arming code's own. The
// capture belongs to the task that armed it (core/loop.h), whichever thread
// it runs on, or to the thread off a task. The buffer is symbolised only when
// a caught fault is answered.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace lambda {

// The most return points a fault's stack trace holds.
inline constexpr std::size_t kMaxFaultFrames = 32;

// One frame of a stack trace as the debug information gives it.
struct SymbolizedFrame {
  std::string function;  // demangled full name
  std::string file;      // source file path as compiled
  int line = 0;
};

// While an instance lives, throws on this task (or on this thread, off a
// task) record their stack. Nests; instances end in the reverse order.
class FaultCapture {
 public:
  FaultCapture();
  ~FaultCapture();
  FaultCapture(const FaultCapture&) = delete;
  FaultCapture& operator=(const FaultCapture&) = delete;

  // The return points of the latest throw on this task while armed,
  // innermost first, at most kMaxFaultFrames: first the capturing step, then
  // the code that threw and its callers. Empty when nothing was thrown, or
  // when no capture is armed.
  static std::vector<std::uintptr_t> last_throw();
  // Forgets the latest throw.
  static void clear();

  struct Stack {
    int armed = 0;
    std::size_t count = 0;
    std::array<std::uintptr_t, kMaxFaultFrames> points{};
  };

 private:
  Stack own_;  // the buffer, when this is the outermost capture
};

// Each return point's functions (inlined ones expanded, innermost first),
// leaving out points for which no function is known; at most `limit` frames.
// Thread-safe.
std::vector<SymbolizedFrame> symbolize(const std::vector<std::uintptr_t>& points,
                                       std::size_t limit = kMaxFaultFrames);

// The return points of the caller's stack, innermost first, starting at the
// caller of this function.
std::vector<std::uintptr_t> current_stack(std::size_t limit);

}  // namespace lambda
