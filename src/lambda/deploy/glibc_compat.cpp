// Linked into the deployable bootstrap only (with the static libstdc++ and
// libgcc): definitions of the two glibc functions newer than glibc 2.34 that
// those static runtimes call, so that bootstrap runs on the glibc 2.34 of
// Amazon Linux 2023. Each does what glibc's own does, with older calls.
#include <dlfcn.h>
#include <link.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdint>

extern "C" {

// std::random_device's source (glibc 2.36).
std::uint32_t arc4random(void) {
  std::uint32_t value = 0;
  for (;;) {
    ssize_t n = getrandom(&value, sizeof value, 0);
    if (n == static_cast<ssize_t>(sizeof value)) return value;
    if (n < 0 && errno != EINTR) __builtin_trap();  // no randomness at all
  }
}

// The unwinder's lookup of the object that holds a code address and of that
// object's exception frame table (glibc 2.35), by walking the loaded objects.
int _dl_find_object(void* pc, struct dl_find_object* result) {
  struct Search {
    std::uintptr_t pc;
    struct dl_find_object* out;
    bool found;
  } search{reinterpret_cast<std::uintptr_t>(pc), result, false};
  dl_iterate_phdr(
      [](struct dl_phdr_info* info, size_t, void* data) -> int {
        auto* s = static_cast<Search*>(data);
        std::uintptr_t low = UINTPTR_MAX, high = 0;
        bool holds = false;
        const void* eh_frame = nullptr;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& ph = info->dlpi_phdr[i];
          std::uintptr_t start = info->dlpi_addr + ph.p_vaddr;
          if (ph.p_type == PT_LOAD) {
            if (start < low) low = start;
            if (start + ph.p_memsz > high) high = start + ph.p_memsz;
            if (s->pc >= start && s->pc < start + ph.p_memsz) holds = true;
          } else if (ph.p_type == PT_GNU_EH_FRAME) {
            eh_frame = reinterpret_cast<const void*>(start);
          }
        }
        if (!holds) return 0;
        *s->out = {};
        s->out->dlfo_map_start = reinterpret_cast<void*>(low);
        s->out->dlfo_map_end = reinterpret_cast<void*>(high);
        s->out->dlfo_eh_frame = const_cast<void*>(eh_frame);
        s->found = true;
        return 1;
      },
      &search);
  return search.found ? 0 : -1;
}

}  // extern "C"
