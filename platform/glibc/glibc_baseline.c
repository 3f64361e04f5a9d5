/* The oldest C library a bundle loads with: glibc 2.28 (the baseline that compositing and
 * grading hosts on Linux follow). Linked into every bundle, and nowhere else.
 *
 * The build machine's glibc is newer. Where it gave a function a new symbol version (exp, log and
 * pow dropped their old error-handling wrappers in 2.29, the thread and dynamic-loading functions
 * moved into libc in 2.34, hypotf changed in 2.35), a plain call would import that new version
 * and the bundle would not load on an older system. Every such function is defined here, hidden
 * inside the bundle, and forwards to the version glibc 2.28 already exports; the bundle's own
 * code and the C++ runtime linked into it (which was compiled elsewhere, so a header could not
 * reach it) both resolve to these definitions when the bundle is linked. The few names that
 * glibc 2.28 has no version of at all are implemented here from older functions.
 *
 * On this machine the old versions are thin wrappers around the same implementations, so
 * results do not change by a bit; the shipped-bundle tests pin the renders and compare the
 * functions directly. A test reads every bundle's symbol table and fails on any import newer
 * than GLIBC_2.28: a new one found there is added to the list below. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <link.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>

#define VANTREL_HIDDEN __attribute__((visibility("hidden")))

/* The tests build a copy whose definitions carry a prefix, to compare them with the C library's
 * current ones in the same program. */
#ifdef VANTREL_GLIBC_BASELINE_TEST_COPY
#define VANTREL_NAME(name) vantrel_baseline_##name
#else
#define VANTREL_NAME(name) name
#endif

/* name(params) forwards to the same function at GLIBC_2.2.5, the first version of x86-64. */
#define VANTREL_OLD_VERSION(ret, name, params, args)                                               \
  extern ret vantrel_glibc_2_2_5_##name params;                                                    \
  __asm__(".symver vantrel_glibc_2_2_5_" #name ", " #name "@GLIBC_2.2.5");                         \
  VANTREL_HIDDEN ret VANTREL_NAME(name) params { return vantrel_glibc_2_2_5_##name args; }

/* The maths library: new versions in 2.29 (exp, log, pow) and 2.35 (hypotf). */
VANTREL_OLD_VERSION(double, exp, (double x), (x))
VANTREL_OLD_VERSION(double, pow, (double x, double y), (x, y))
VANTREL_OLD_VERSION(float, hypotf, (float x, float y), (x, y))

/* The old log answers a negative argument with a positive NaN, the current one (and every other
 * invalid operation) with the processor's negative default NaN: the current answer is kept, so
 * that not even a NaN's sign depends on the entry point. */
extern double vantrel_glibc_2_2_5_log(double x);
__asm__(".symver vantrel_glibc_2_2_5_log, log@GLIBC_2.2.5");
VANTREL_HIDDEN double VANTREL_NAME(log)(double x) {
  const double y = vantrel_glibc_2_2_5_log(x);
  return x < 0.0 ? __builtin_copysign(y, -1.0) : y;
}
/* Dynamic loading: in libdl before 2.34. */
VANTREL_OLD_VERSION(void*, dlopen, (const char* file, int mode), (file, mode))
VANTREL_OLD_VERSION(void*, dlsym, (void* restrict handle, const char* restrict name),
                    (handle, name))

/* Threads: in libpthread before 2.34. */
VANTREL_OLD_VERSION(int, pthread_create,
                    (pthread_t* restrict thread, const pthread_attr_t* restrict attr,
                     void* (*start)(void*), void* restrict arg),
                    (thread, attr, start, arg))
VANTREL_OLD_VERSION(int, pthread_join, (pthread_t thread, void** result), (thread, result))
VANTREL_OLD_VERSION(int, pthread_detach, (pthread_t thread), (thread))
VANTREL_OLD_VERSION(int, pthread_once, (pthread_once_t * once, void (*init)(void)), (once, init))
VANTREL_OLD_VERSION(int, pthread_key_create, (pthread_key_t * key, void (*destroy)(void*)),
                    (key, destroy))
/* The C++ runtime takes this one's presence as the sign that threads are available. */
VANTREL_OLD_VERSION(int, __pthread_key_create, (pthread_key_t * key, void (*destroy)(void*)),
                    (key, destroy))
VANTREL_OLD_VERSION(int, pthread_key_delete, (pthread_key_t key), (key))
VANTREL_OLD_VERSION(void*, pthread_getspecific, (pthread_key_t key), (key))
/* The value is stored, never read, as the C library's declaration says (where the compiler has
 * the attribute). */
#if defined(__has_attribute)
#if __has_attribute(access)
extern int vantrel_glibc_2_2_5_pthread_setspecific(pthread_key_t key, const void* value)
    __attribute__((access(none, 2)));
#endif
#endif
VANTREL_OLD_VERSION(int, pthread_setspecific, (pthread_key_t key, const void* value), (key, value))
VANTREL_OLD_VERSION(int, pthread_rwlock_rdlock, (pthread_rwlock_t * lock), (lock))
VANTREL_OLD_VERSION(int, pthread_rwlock_wrlock, (pthread_rwlock_t * lock), (lock))
VANTREL_OLD_VERSION(int, pthread_rwlock_unlock, (pthread_rwlock_t * lock), (lock))

/* Since 2.32 glibc tells the C++ runtime whether the process has a single thread, so that it
 * can skip atomic operations. Zero ("there may be several") keeps them always: never wrong,
 * and the bundle runs a worker pool anyway. */
VANTREL_HIDDEN char VANTREL_NAME(__libc_single_threaded) = 0;

/* Since 2.36. The C++ runtime's random_device can draw on it; the effects never use one, but
 * the runtime's string code brings it in. The same source as the C library's: the kernel's
 * generator, and a stop when none is available. */
VANTREL_HIDDEN uint32_t VANTREL_NAME(arc4random)(void) {
  uint32_t value = 0;
  if (getentropy(&value, sizeof value) != 0) abort();
  return value;
}

#ifdef DLFO_STRUCT_HAS_EH_DBASE
/* Since 2.35. The unwinder of the compiler's support library, linked in, finds the unwind table
 * of a code address through this; before 2.35 it walked the loaded objects itself, and that walk
 * is done here: the object whose loaded segments hold the address, and its PT_GNU_EH_FRAME
 * segment. Only this bundle's unwinder calls it, and it reads the unwind table alone. */
struct VantrelFindObject {
  uintptr_t address;
  struct dl_find_object* result;
  int found;
};

static int VantrelFindObjectIn(struct dl_phdr_info* info, size_t size, void* data) {
  (void)size;
  struct VantrelFindObject* find = (struct VantrelFindObject*)data;
  uintptr_t start = UINTPTR_MAX;
  uintptr_t end = 0;
  int holds = 0;
  void* unwindTable = NULL;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)* segment = &info->dlpi_phdr[i];
    const uintptr_t first = info->dlpi_addr + segment->p_vaddr;
    if (segment->p_type == PT_LOAD) {
      const uintptr_t last = first + segment->p_memsz;
      if (first < start) start = first;
      if (last > end) end = last;
      if (find->address >= first && find->address < last) holds = 1;
    } else if (segment->p_type == PT_GNU_EH_FRAME) {
      unwindTable = (void*)first;
    }
  }
  if (!holds) return 0;
  if (unwindTable) {
    memset(find->result, 0, sizeof *find->result);
    find->result->dlfo_map_start = (void*)start;
    find->result->dlfo_map_end = (void*)end;
    find->result->dlfo_eh_frame = unwindTable;
    find->found = 1;
  }
  return 1;
}

VANTREL_HIDDEN int VANTREL_NAME(_dl_find_object)(void* address, struct dl_find_object* result) {
  struct VantrelFindObject find = {(uintptr_t)address, result, 0};
  dl_iterate_phdr(VantrelFindObjectIn, &find);
  return find.found ? 0 : -1;
}
#endif
