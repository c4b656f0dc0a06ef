#include "core/loop.h"

#include <cxxabi.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "core/detail/loop_strand.h"

#if defined(__SANITIZE_ADDRESS__)
#define CORE_LOOP_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CORE_LOOP_ASAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define CORE_LOOP_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define CORE_LOOP_TSAN 1
#endif
#endif

#if CORE_LOOP_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#include <sanitizer/lsan_interface.h>
#endif
#if CORE_LOOP_TSAN
#include <sanitizer/tsan_interface.h>
#endif

// Code that runs on a task reads the thread's own variables through functions
// that the compiler may neither inline nor assume to give the same answer
// twice: other tasks run on the thread between a task's switch out and its
// switch back in, and change them.
#if defined(__clang__)
#define CORE_LOOP_FRESH __attribute__((noinline))
#else
#define CORE_LOOP_FRESH __attribute__((noinline, noipa))
#endif

// Switching between a loop thread and a task: saves the registers that a
// call must preserve on the current stack, stores the stack pointer at
// `*save`, and goes on from the stack at `load` (x86-64, System V). Written
// here rather than with swapcontext, which makes two system calls per switch
// for the signal mask, which tasks never change.
#if !defined(__x86_64__)
#error "core/loop.cpp switches stacks for x86-64 only"
#endif
extern "C" void core_loop_switch(void** save, void* load);
// The first code of a new task: calls the function in rbx with r12. Marks the
// end of the task's stack for unwinders.
extern "C" void core_loop_task_entry();
asm(R"(
  .text
  .p2align 4
  .globl core_loop_switch
  .hidden core_loop_switch
  .type core_loop_switch, @function
core_loop_switch:
  .cfi_startproc
  pushq %rbp
  pushq %rbx
  pushq %r12
  pushq %r13
  pushq %r14
  pushq %r15
  subq $16, %rsp
  fnstcw (%rsp)
  stmxcsr 8(%rsp)
  movq %rsp, (%rdi)
  movq %rsi, %rsp
  fldcw (%rsp)
  ldmxcsr 8(%rsp)
  addq $16, %rsp
  popq %r15
  popq %r14
  popq %r13
  popq %r12
  popq %rbx
  popq %rbp
  ret
  .cfi_endproc
  .size core_loop_switch, .-core_loop_switch

  .p2align 4
  .globl core_loop_task_entry
  .hidden core_loop_task_entry
  .type core_loop_task_entry, @function
core_loop_task_entry:
  .cfi_startproc
  .cfi_undefined rip
  movq %r12, %rdi
  callq *%rbx
  ud2
  .cfi_endproc
  .size core_loop_task_entry, .-core_loop_task_entry
)");

namespace core::loop {
namespace {

namespace net = boost::asio;
using detail::Strand;
using StartFn = std::function<void(std::function<void()>)>;

// The threads that run the loop. One: a task then never moves to another
// thread when it resumes. Compiled code may keep the address of a thread's
// own variable (errno, Asio's per-thread handler memory) across a call, so
// that a task resumed on another thread would use the first thread's; and the
// loop's work (I/O, and short steps between waits) is what one thread keeps
// up with.
constexpr int kLoopThreads = 1;

// A task's stack. Fault stack traces, TLS handshakes and HTTP parsing run on
// it; AddressSanitizer's frames are several times larger, ThreadSanitizer's
// somewhat. Only the pages a task touches take memory.
#if CORE_LOOP_ASAN
constexpr std::size_t kStackSize = 2 * 1024 * 1024;
#elif CORE_LOOP_TSAN
constexpr std::size_t kStackSize = 1024 * 1024;
#else
constexpr std::size_t kStackSize = 512 * 1024;
#endif
// Idle tasks (with their stacks) kept for reuse; more are given back.
constexpr std::size_t kKeptTasks = 64;

[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "core::loop: %s\n", what);
  std::abort();
}

// ---- the loop and its threads -------------------------------------------

thread_local bool on_loop_thread = false;

void serve(net::io_context& io) {
  on_loop_thread = true;
#if CORE_LOOP_ASAN
  // While a task runs, the sanitizer takes the task's stack for the thread's:
  // what the loop keeps on the thread's own stack must still count as used.
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
    void* stack = nullptr;
    std::size_t size = 0;
    if (pthread_attr_getstack(&attributes, &stack, &size) == 0) {
      __lsan_register_root_region(stack, size);
    }
    pthread_attr_destroy(&attributes);
  }
#endif
  io.run();  // returns only if a handler throws, which ends the process
  fatal("the loop stopped");
}

struct Loop {
  net::io_context io{kLoopThreads};
  net::executor_work_guard<net::io_context::executor_type> work{io.get_executor()};
};

Loop& the_loop() {
  // Never destroyed: its threads run until the process ends.
  static Loop* loop = [] {
    auto* l = new Loop;
    for (int i = 0; i < kLoopThreads; ++i) std::thread([l] { serve(l->io); }).detach();
    return l;
  }();
  return *loop;
}

// ---- exception state ------------------------------------------------------

// The C++ run time keeps the exceptions being handled per thread; a task that
// waits inside a catch block carries them along (Itanium C++ ABI layout).
struct EhGlobals {
  void* caught = nullptr;
  unsigned int uncaught = 0;
};

EhGlobals* eh_globals() { return reinterpret_cast<EhGlobals*>(abi::__cxa_get_globals()); }

// ---- tasks ----------------------------------------------------------------

// A stack with a guard page below it, and the code that runs on it. Kept for
// the next task once its body has returned.
struct Task {
  Strand strand{net::make_strand(the_loop().io)};
  void* mapping = nullptr;
  std::size_t mapping_size = 0;
  char* stack = nullptr;  // the usable part, above the guard page
  std::size_t stack_size = 0;
  void* sp = nullptr;         // the task's stack pointer while it is switched out
  void* caller_sp = nullptr;  // the loop thread's, while the task runs
  std::function<void()> body;
  const StartFn* start = nullptr;
  bool starting = false;      // `start` is running (in the strand)
  bool resume_early = false;  // resumed while `start` was running
  bool idle = false;          // the body has returned
  void* slot = nullptr;
  EhGlobals eh;
#if CORE_LOOP_ASAN
  void* fake_stack = nullptr;
  const void* caller_bottom = nullptr;
  std::size_t caller_size = 0;
#endif
#if CORE_LOOP_TSAN
  void* fiber = nullptr;
  void* caller_fiber = nullptr;
#endif
};

thread_local Task* running_task = nullptr;
thread_local void* thread_slot = nullptr;

CORE_LOOP_FRESH Task* current_task() { return running_task; }
CORE_LOOP_FRESH void** current_thread_slot() { return &thread_slot; }

// Leaves the task for the loop thread that switched it in; returns when it is
// switched in again.
void switch_out(Task* t) {
#if CORE_LOOP_TSAN
  __tsan_switch_to_fiber(t->caller_fiber, 0);
#endif
#if CORE_LOOP_ASAN
  __sanitizer_start_switch_fiber(&t->fake_stack, t->caller_bottom, t->caller_size);
#endif
  core_loop_switch(&t->sp, t->caller_sp);
#if CORE_LOOP_ASAN
  __sanitizer_finish_switch_fiber(t->fake_stack, &t->caller_bottom, &t->caller_size);
#endif
}

// The code at the bottom of every task's stack: runs one body after another.
void task_main(Task* t) noexcept {
#if CORE_LOOP_ASAN
  __sanitizer_finish_switch_fiber(nullptr, &t->caller_bottom, &t->caller_size);
#endif
  for (;;) {
    t->body();  // an exception that escapes ends the process (noexcept)
    t->body = nullptr;
    t->idle = true;
    switch_out(t);
  }
}

Task* new_task() {
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  auto t = std::make_unique<Task>();
  t->mapping_size = kStackSize + page;
  t->mapping = mmap(nullptr, t->mapping_size, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (t->mapping == MAP_FAILED) throw std::bad_alloc();
  if (mprotect(t->mapping, page, PROT_NONE) != 0) {
    munmap(t->mapping, t->mapping_size);
    throw std::bad_alloc();
  }
  t->stack = static_cast<char*>(t->mapping) + page;
  t->stack_size = kStackSize;
  // The frame that core_loop_switch leaves when it switches out, as if the
  // task had switched out just before core_loop_task_entry.
  auto* top = reinterpret_cast<std::uintptr_t*>(
      reinterpret_cast<std::uintptr_t>(t->stack + t->stack_size) & ~std::uintptr_t{15});
  std::uintptr_t* frame = top - 9;
  frame[0] = 0x037F;                                                   // x87 control word
  frame[1] = 0x1F80;                                                   // MXCSR
  frame[2] = frame[3] = frame[4] = 0;                                  // r15, r14, r13
  frame[5] = reinterpret_cast<std::uintptr_t>(t.get());                // r12
  frame[6] = reinterpret_cast<std::uintptr_t>(&task_main);             // rbx
  frame[7] = 0;                                                        // rbp
  frame[8] = reinterpret_cast<std::uintptr_t>(&core_loop_task_entry);  // return address
  t->sp = frame;
#if CORE_LOOP_TSAN
  t->fiber = __tsan_create_fiber(0);
#endif
#if CORE_LOOP_ASAN
  // What a waiting task's stack points to is in use, not leaked.
  __lsan_register_root_region(t->stack, t->stack_size);
#endif
  return t.release();
}

void delete_task(Task* t) {
#if CORE_LOOP_ASAN
  __lsan_unregister_root_region(t->stack, t->stack_size);
#endif
#if CORE_LOOP_TSAN
  __tsan_destroy_fiber(t->fiber);
#endif
  munmap(t->mapping, t->mapping_size);
  delete t;
}

struct TaskPool {
  std::mutex mu;
  std::vector<Task*> idle;
};

TaskPool& pool() {
  static auto* p = new TaskPool;
  return *p;
}

Task* take_task() {
  {
    std::lock_guard lock(pool().mu);
    if (!pool().idle.empty()) {
      Task* t = pool().idle.back();
      pool().idle.pop_back();
      return t;
    }
  }
  return new_task();
}

void give_back(Task* t) {
  t->idle = false;
  t->slot = nullptr;
  {
    std::lock_guard lock(pool().mu);
    if (pool().idle.size() < kKeptTasks) {
      pool().idle.push_back(t);
      return;
    }
  }
  delete_task(t);
}

// Runs `t` on this loop thread until it waits or its body returns. Called in
// the task's strand.
void run_task(Task* t);

void resume_task(Task* t) {
  if (t->strand.running_in_this_thread() && t->starting) {
    t->resume_early = true;  // run_task goes on once `start` has returned
    return;
  }
  // From a handler (a completion, say), the task goes on at once: one pass of
  // the loop fewer. Not from its own strand (a guard's action, say), which
  // the task may wait for when it goes on.
  if (on_loop_thread && current_task() == nullptr && !t->strand.running_in_this_thread()) {
    net::dispatch(t->strand, [t] { run_task(t); });
  } else {
    net::post(t->strand, [t] { run_task(t); });
  }
}

void switch_in(Task* t) {
  EhGlobals* globals = eh_globals();
  EhGlobals thread_state = *globals;
  *globals = t->eh;
  running_task = t;
#if CORE_LOOP_ASAN
  void* fake_stack = nullptr;
  __sanitizer_start_switch_fiber(&fake_stack, t->stack, t->stack_size);
#endif
#if CORE_LOOP_TSAN
  t->caller_fiber = __tsan_get_current_fiber();
  __tsan_switch_to_fiber(t->fiber, 0);
#endif
  core_loop_switch(&t->caller_sp, t->sp);
#if CORE_LOOP_ASAN
  __sanitizer_finish_switch_fiber(fake_stack, nullptr, nullptr);
#endif
  running_task = nullptr;
  t->eh = *globals;
  *globals = thread_state;
}

void run_task(Task* t) {
  for (;;) {
    switch_in(t);
    if (t->idle) {
      give_back(t);
      return;
    }
    const StartFn* start = std::exchange(t->start, nullptr);
    t->starting = true;
    t->resume_early = false;
    (*start)([t] { resume_task(t); });
    t->starting = false;
    if (!t->resume_early) return;
  }
}

// ---- waits off a task -----------------------------------------------------

const Strand& thread_strand() {
  thread_local Strand strand = net::make_strand(the_loop().io);
  return strand;
}

void suspend_thread(const StartFn& start) {
  if (on_loop_thread) fatal("a wait outside a task on a loop thread");
  struct Blocker {
    std::mutex mu;
    std::condition_variable cv;
    bool resumed = false;
    bool returned = false;
  } b;
  net::post(thread_strand(), [&start, &b] {
    start([&b] {
      std::lock_guard lock(b.mu);
      b.resumed = true;
      b.cv.notify_all();
    });
    std::lock_guard lock(b.mu);
    b.returned = true;
    b.cv.notify_all();
  });
  std::unique_lock lock(b.mu);
  b.cv.wait(lock, [&b] { return b.resumed && b.returned; });
}

}  // namespace

// ---- the contract ---------------------------------------------------------

net::io_context& io() { return the_loop().io; }

void run() {
  io();
  std::mutex mu;
  std::condition_variable never;
  std::unique_lock lock(mu);
  for (;;) never.wait(lock);
}

void spawn(std::function<void()> body) {
  Task* t = take_task();
  t->body = std::move(body);
  // From a handler, the task starts at once: one pass of the loop fewer.
  if (on_loop_thread && current_task() == nullptr) {
    net::dispatch(t->strand, [t] { run_task(t); });
  } else {
    net::post(t->strand, [t] { run_task(t); });
  }
}

bool on_task() { return current_task() != nullptr; }

void*& task_slot() {
  if (Task* t = current_task()) return t->slot;
  return *current_thread_slot();
}

namespace detail {

const Strand& waiter_strand() {
  if (Task* t = current_task()) return t->strand;
  return thread_strand();
}

void suspend(const std::function<void(std::function<void()> resume)>& start) {
  Task* t = current_task();
  if (t == nullptr) {
    suspend_thread(start);
    return;
  }
  t->start = &start;
  switch_out(t);
}

}  // namespace detail

}  // namespace core::loop
