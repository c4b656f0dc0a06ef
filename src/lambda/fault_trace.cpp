#include "lambda/fault_trace.h"

#include <backtrace.h>
#include <unwind.h>

#include <array>
#include <typeinfo>

#include "core/loop.h"
#include "core/type_names.h"

namespace lambda {
namespace {

// The armed capture of the running task (or thread), if any.
FaultCapture::Stack* armed_stack() {
  return static_cast<FaultCapture::Stack*>(core::loop::task_slot());
}

struct Walk {
  std::uintptr_t* out;
  std::size_t limit;
  std::size_t skip;
  std::size_t count = 0;
};

_Unwind_Reason_Code collect(struct _Unwind_Context* context, void* arg) {
  auto* walk = static_cast<Walk*>(arg);
  int before_insn = 0;
  std::uintptr_t pc = _Unwind_GetIPInfo(context, &before_insn);
  if (pc == 0) return _URC_END_OF_STACK;
  if (walk->skip > 0) {
    --walk->skip;
    return _URC_NO_REASON;
  }
  // A return address points after the call; the call itself is one byte
  // earlier, which is what the line tables describe.
  if (!before_insn) --pc;
  walk->out[walk->count++] = pc;
  return walk->count < walk->limit ? _URC_NO_REASON : _URC_END_OF_STACK;
}

// Fills `out` with up to `limit` return points, innermost first, leaving out
// the first `skip` frames above this function's caller.
__attribute__((noinline)) std::size_t unwind_into(std::uintptr_t* out, std::size_t limit,
                                                  std::size_t skip) {
  Walk walk{out, limit, skip + 1};  // + 1: this function's own frame
  _Unwind_Backtrace(collect, &walk);
  return walk.count;
}

void ignore_error(void*, const char*, int) {}

backtrace_state* state() {
  // Reads the executable's debug information lazily, at the first lookup.
  static backtrace_state* s =
      backtrace_create_state(nullptr, /*threaded=*/1, ignore_error, nullptr);
  return s;
}

struct Lookup {
  std::vector<SymbolizedFrame>* frames;
  std::size_t limit;
};

int add_frame(void* data, std::uintptr_t, const char* file, int line, const char* function) {
  auto* lookup = static_cast<Lookup*>(data);
  if (function == nullptr) return 0;
  if (lookup->frames->size() >= lookup->limit) return 1;
  lookup->frames->push_back({core::demangle(function), file ? file : "", line});
  return 0;
}

// A point without debug information may still have a symbol.
void add_symbol(void* data, std::uintptr_t, const char* symbol, std::uintptr_t, std::uintptr_t) {
  auto* lookup = static_cast<Lookup*>(data);
  if (symbol == nullptr || lookup->frames->size() >= lookup->limit) return;
  lookup->frames->push_back({core::demangle(symbol), "", 0});
}

}  // namespace

FaultCapture::FaultCapture() {
  void*& slot = core::loop::task_slot();
  if (slot == nullptr) slot = &own_;
  auto* stack = static_cast<Stack*>(slot);
  if (stack->armed++ == 0) stack->count = 0;
}

FaultCapture::~FaultCapture() {
  void*& slot = core::loop::task_slot();
  if (--static_cast<Stack*>(slot)->armed == 0) slot = nullptr;
}

std::vector<std::uintptr_t> FaultCapture::last_throw() {
  Stack* stack = armed_stack();
  if (stack == nullptr) return {};
  return {stack->points.begin(), stack->points.begin() + stack->count};
}

void FaultCapture::clear() {
  if (Stack* stack = armed_stack()) stack->count = 0;
}

std::vector<SymbolizedFrame> symbolize(const std::vector<std::uintptr_t>& points,
                                       std::size_t limit) {
  std::vector<SymbolizedFrame> frames;
  Lookup lookup{&frames, limit};
  for (std::uintptr_t pc : points) {
    if (frames.size() >= limit) break;
    std::size_t before = frames.size();
    backtrace_pcinfo(state(), pc, add_frame, ignore_error, &lookup);
    if (frames.size() == before) backtrace_syminfo(state(), pc, add_symbol, ignore_error, &lookup);
  }
  return frames;
}

__attribute__((noinline)) std::vector<std::uintptr_t> current_stack(std::size_t limit) {
  std::vector<std::uintptr_t> points(limit);
  points.resize(unwind_into(points.data(), limit, 1));
  return points;
}

}  // namespace lambda

// Every throw in the process passes here (the executable is linked with
// --wrap=__cxa_throw). In code whose capture is armed, the stack is stored
// first; this frame is the first one taken, the capturing step.
extern "C" [[noreturn]] void __real___cxa_throw(void* object, std::type_info* type,
                                                void (*destroy)(void*));

extern "C" [[noreturn]] void __wrap___cxa_throw(void* object, std::type_info* type,
                                                void (*destroy)(void*)) {
  if (auto* stack = lambda::armed_stack(); stack != nullptr && stack->armed > 0) {
    stack->count = lambda::unwind_into(stack->points.data(), stack->points.size(), 0);
  }
  __real___cxa_throw(object, type, destroy);
}
