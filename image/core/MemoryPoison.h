#pragma once
// Marks memory that an allocator of our own keeps but no user may touch (free stretches of a
// working memory, blocks a host keeps for reuse), so that AddressSanitizer builds still report a
// read or write there as they would for freed memory. Nothing in other builds.
#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define VANTREL_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VANTREL_ADDRESS_SANITIZER 1
#endif
#endif

#ifdef VANTREL_ADDRESS_SANITIZER
#include <sanitizer/asan_interface.h>
#endif

inline void PoisonMemory([[maybe_unused]] const void* pointer, [[maybe_unused]] size_t bytes) {
#ifdef VANTREL_ADDRESS_SANITIZER
  __asan_poison_memory_region(pointer, bytes);
#endif
}

inline void UnpoisonMemory([[maybe_unused]] const void* pointer, [[maybe_unused]] size_t bytes) {
#ifdef VANTREL_ADDRESS_SANITIZER
  __asan_unpoison_memory_region(pointer, bytes);
#endif
}

// Bytes left poisoned after each stretch handed out, where a sanitizer watches.
#ifdef VANTREL_ADDRESS_SANITIZER
inline constexpr size_t kPoisonedTailBytes = 64;
#else
inline constexpr size_t kPoisonedTailBytes = 0;
#endif
