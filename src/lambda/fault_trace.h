// Stack traces of faults, taken where the fault is raised.
//
// A C++ exception gives up its stack before any catch runs, so the stack is
// taken at the throw: every throw on a thread that has armed the capture
// stores the return points of that moment in a buffer of the thread's own.
// The buffer is symbolised only when a caught fault is answered.
#pragma once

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

// While an instance lives, throws on this thread record their stack. Nests.
class FaultCapture {
 public:
  FaultCapture();
  ~FaultCapture();
  FaultCapture(const FaultCapture&) = delete;
  FaultCapture& operator=(const FaultCapture&) = delete;

  // The return points of the latest throw on this thread while armed,
  // innermost first, at most kMaxFaultFrames: first the capturing step, then
  // the code that threw and its callers. Empty when nothing was thrown.
  static std::vector<std::uintptr_t> last_throw();
  // Forgets the latest throw.
  static void clear();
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
