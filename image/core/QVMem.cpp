#include "QVMem.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "WorkingMemory.h"

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace {
// Written only while no operation runs (plug-in load and unload); read from any thread.
std::atomic<void*> gContext{nullptr};
std::atomic<QVMemAllocHook> gAllocate{nullptr};
std::atomic<QVMemFreeHook> gFree{nullptr};

// Image-sized blocks from the standard allocator are fresh mappings that the kernel fills page
// by page on first touch; asking for huge pages there cuts the number of faults by 512. The block
// stays an ordinary heap block (no header of our own), so free() releases it. Measured end to end
// (alloc, first touch, free; and touches of a block in use) the advice wins in the median by 2.5
// to 7 times on the first touch and by a third on later ones; its cost is a rare stall while the
// system gathers huge pages, which the blocks kept between calls (below) pay once.
constexpr size_t kHugePage = kQVMemHugePage;
constexpr uint64_t kHugeBlockThreshold = uint64_t(8) << 20;

uint64_t RoundUpTo(uint64_t size, uint64_t granule) {
  return (size + granule - 1) / granule * granule;
}

void AdviseHugePages([[maybe_unused]] void* base, [[maybe_unused]] uint64_t size) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  // Refused where the system has no huge pages: the block then faults in 4 KiB at a time.
  madvise(base, static_cast<size_t>(size), MADV_HUGEPAGE);
#endif
}

// A block of whole huge pages on a huge page's boundary, from the C library.
void* StandardAllocHuge(uint64_t size) {
  void* p = std::aligned_alloc(kHugePage, static_cast<size_t>(size));
  if (p) AdviseHugePages(p, size);
  return p;
}

void* StandardAlloc(uint64_t size) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (size >= kHugeBlockThreshold) return StandardAllocHuge(RoundUpTo(size, kHugePage));
#endif
  return std::malloc(static_cast<size_t>(size));
}
} // namespace

void* QVMemAllocFromHooks(uint64_t size) {
  if (size > kQVMemMaxAlloc) PLThrow(kPLErrMemory);
  void* result;
  if (QVMemAllocHook hook = gAllocate.load(std::memory_order_acquire))
    result = hook(gContext.load(std::memory_order_relaxed), static_cast<uint32_t>(size));
  else
    result = StandardAlloc(size);
  if (!result) PLThrow(kPLErrMemory);
  return result;
}

void QVMemFreeToHooks(void* pointer) noexcept {
  if (!pointer) return;
  if (QVMemFreeHook hook = gFree.load(std::memory_order_acquire))
    hook(gContext.load(std::memory_order_relaxed), pointer);
  else
    std::free(pointer);
}

uint64_t QVMemHugeSize(uint64_t size) {
  if (size > kQVMemMaxAlloc) PLThrow(kPLErrMemory);
  const uint64_t huge = RoundUpTo(std::max<uint64_t>(size, 1), kQVMemHugePage);
  if (huge + kQVMemHugePage <= kQVMemMaxAlloc) return huge;
  const uint64_t pages = RoundUpTo(size, 4096);
  if (pages > kQVMemMaxAlloc) PLThrow(kPLErrMemory);
  return pages;
}

QVMemHugeBlock QVMemAllocHuge(uint64_t size) {
  if (size % kQVMemHugePage != 0 || size + kQVMemHugePage > kQVMemMaxAlloc) {
    void* p = QVMemAllocFromHooks(size);
    return {p, static_cast<uint8_t*>(p)};
  }
  QVMemHugeBlock block;
  if (QVMemAllocHook hook = gAllocate.load(std::memory_order_acquire)) {
    block.allocated = hook(gContext.load(std::memory_order_relaxed),
                           static_cast<uint32_t>(size + kQVMemHugePage));
    if (!block.allocated) PLThrow(kPLErrMemory);
    const auto at = reinterpret_cast<uintptr_t>(block.allocated);
    block.base = reinterpret_cast<uint8_t*>(RoundUpTo(at, kQVMemHugePage));
    AdviseHugePages(block.base, size);
  } else {
    block.allocated = StandardAllocHuge(size);
    if (!block.allocated) PLThrow(kPLErrMemory);
    block.base = static_cast<uint8_t*>(block.allocated);
  }
  return block;
}

void QVMemFreeHuge(const QVMemHugeBlock& block) noexcept { QVMemFreeToHooks(block.allocated); }

void* QVMemAlloc(uint64_t size) {
  if (QVWorkingMemory* lent = QVLentWorkingMemory(size)) return lent->Take(size);
  return QVMemAllocFromHooks(size);
}

void* QVMemAllocTagged(uint64_t size, int /*line*/) { return QVMemAlloc(size); }

void* QVMemTryAlloc(uint64_t size) noexcept {
  try {
    return QVMemAlloc(size);
  } catch (PLErr) {
    return nullptr;
  }
}

void QVMemFree(void* pointer) noexcept {
  if (!pointer || QVWorkingMemory::GiveBack(pointer)) return;
  QVMemFreeToHooks(pointer);
}

void* QVMemRealloc(void* block, uint64_t newSize, uint64_t oldSize) {
  void* fresh = QVMemAlloc(newSize);
  if (block) {
    uint64_t n = newSize < oldSize ? newSize : oldSize;
    if (n) std::memcpy(fresh, block, static_cast<size_t>(n));
    QVMemFree(block);
  }
  return fresh;
}

void* QVTryRealloc(void* block, uint64_t newSize, uint64_t oldSize) noexcept {
  try {
    return QVMemRealloc(block, newSize, oldSize);
  } catch (PLErr) {
    return nullptr;
  }
}

namespace {
struct KeptEntry {
  QVMemReleaseFunction release;
  void* keeper;
};
constexpr int kMaxKeepers = 32;
std::mutex gKeptMutex;
KeptEntry gKept[kMaxKeepers];
int gKeptCount = 0;
} // namespace

bool QVMemRegisterKept(QVMemReleaseFunction release, void* keeper) {
  std::lock_guard<std::mutex> lock(gKeptMutex);
  if (gKeptCount >= kMaxKeepers) return false;
  gKept[gKeptCount++] = {release, keeper};
  return true;
}

void QVMemReleaseKept() {
  std::lock_guard<std::mutex> lock(gKeptMutex);
  for (int i = 0; i < gKeptCount; ++i) gKept[i].release(gKept[i].keeper);
  // Last: what the keepers held may have been working memory.
  QVWorkingMemory::PurgeAll();
}

void QVMemSetHooks(void* context, QVMemAllocHook allocate, QVMemFreeHook free) {
  QVMemReleaseKept();
  gContext.store(context, std::memory_order_relaxed);
  gAllocate.store(allocate, std::memory_order_release);
  gFree.store(free, std::memory_order_release);
}

void QVMemInstallHooks(void* context, QVMemAllocHook allocate, QVMemFreeHook free) {
  QVMemSetHooks(context, allocate, free);
}

uint64_t QVMemCheckedSize(uint64_t count, uint64_t elementSize) {
  if (elementSize != 0 && count > kQVMemMaxAlloc / elementSize) PLThrow(kPLErrMemory);
  return count * elementSize;
}

void* QVMem::operator new(size_t size) { return QVMemAllocTagged(size, __LINE__); }
void* QVMem::operator new[](size_t size) { return QVMemAllocTagged(size, __LINE__); }
void QVMem::operator delete(void* pointer) noexcept { QVMemFree(pointer); }
void QVMem::operator delete[](void* pointer) noexcept { QVMemFree(pointer); }
