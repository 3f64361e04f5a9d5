#pragma once
// The image allocator and the allocation base of the library's own classes.
//
// Every own object, pixel block and scratch buffer is allocated here. The allocator is a pair of
// replaceable hooks; the framework points them at the host's memory suite while the plug-in is
// loaded, so that images live in the host's memory. The hook interface counts bytes in 32 bits:
// a request of 4 GiB or more is refused with PLErr 1 rather than truncated.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "PLErr.h"

using QVMemAllocHook = void* (*)(void* context, uint32_t size);
using QVMemFreeHook = void (*)(void* context, void* pointer);

// Largest byte count one allocation may ask for (the hooks' 32-bit size).
inline constexpr uint64_t kQVMemMaxAlloc = 0xFFFFFFFFull;

// A block of kQVWorkingMemoryMinBytes or more asked for on a thread that a working memory is lent
// to comes from that memory (WorkingMemory.h), and goes back to it when freed.
void* QVMemAlloc(uint64_t size);                 // throws PLErr 1 on failure
void* QVMemAllocTagged(uint64_t size, int line); // the same; the line tag is ignored
void* QVMemTryAlloc(uint64_t size) noexcept;     // null instead of PLErr
void QVMemFree(void* pointer) noexcept;          // null is ignored

// The installed allocator itself, past any lent working memory: the working memories' chunks.
void* QVMemAllocFromHooks(uint64_t size); // throws PLErr 1 on failure
void QVMemFreeToHooks(void* pointer) noexcept;

// Blocks whose pages the system faults in 2 MiB at a time rather than 4 KiB, where it has huge
// pages (the working memories' chunks, which a first render faults in whole: a page fault costs
// the same for either size, and several microseconds on a virtual machine). The block starts on a
// 2 MiB boundary and is a whole number of 2 MiB pages, marked for huge pages. The installed
// hooks are asked for 2 MiB more, so that the boundary lies within what they give whatever its
// place; the bytes before and after the block are never touched (address space, no memory).
inline constexpr uint64_t kQVMemHugePage = uint64_t(2) << 20;
struct QVMemHugeBlock {
  void* allocated = nullptr; // what goes back to the allocator
  uint8_t* base = nullptr;
};
// The size of the block that holds size bytes: whole huge pages, or whole 4 KiB pages where
// those with the room for the boundary would exceed what one allocation may hold (PLErr 1 past
// that).
uint64_t QVMemHugeSize(uint64_t size);
// A block of size bytes (a size QVMemHugeSize gave); PLErr 1 on failure.
QVMemHugeBlock QVMemAllocHuge(uint64_t size);
void QVMemFreeHuge(const QVMemHugeBlock& block) noexcept;

// Reallocates through the installed allocator: copies min(newSize, oldSize) bytes and frees the
// old block. PLErr 1 when the new block cannot be had; the old block then stays valid.
void* QVMemRealloc(void* block, uint64_t newSize, uint64_t oldSize);
void* QVTryRealloc(void* block, uint64_t newSize, uint64_t oldSize) noexcept;

// Null callbacks restore the standard allocator; each hook is tested on its own at every call.
// Memory kept between calls (below) goes back through the old hooks first.
void QVMemSetHooks(void* context, QVMemAllocHook allocate, QVMemFreeHook free);
void QVMemInstallHooks(void* context, QVMemAllocHook allocate, QVMemFreeHook free);

// Byte count of count elements of elementSize bytes, or PLErr 1 when it exceeds what one
// allocation may hold.
uint64_t QVMemCheckedSize(uint64_t count, uint64_t elementSize);

// Allocation base: new and delete (single and array) go through the image allocator.
class QVMem {
public:
  static void* operator new(size_t size);
  static void* operator new[](size_t size);
  static void operator delete(void* pointer) noexcept;
  static void operator delete[](void* pointer) noexcept;
  // Placement forms, for objects built in memory the caller allocated.
  static void* operator new(size_t, void* where) noexcept { return where; }
  static void operator delete(void*, void*) noexcept {}
};

// A standard allocator over the image allocator, for containers the library fills while it
// renders; PLErr 1 when the memory cannot be had.
template <class T> struct QVMemAllocator {
  using value_type = T;
  QVMemAllocator() = default;
  template <class U> QVMemAllocator(const QVMemAllocator<U>&) noexcept {}
  T* allocate(size_t n) { return static_cast<T*>(QVMemAlloc(QVMemCheckedSize(n, sizeof(T)))); }
  void deallocate(T* pointer, size_t) noexcept { QVMemFree(pointer); }
  template <class U> bool operator==(const QVMemAllocator<U>&) const noexcept { return true; }
};
template <class T> using QVMemVector = std::vector<T, QVMemAllocator<T>>;

// Owner of a QVMemAlloc block, for scratch memory that must be freed on every path.
class QVMemBlock {
public:
  QVMemBlock() = default;
  explicit QVMemBlock(uint64_t size) : p_(QVMemAlloc(size)) {}
  ~QVMemBlock() { QVMemFree(p_); }
  QVMemBlock(const QVMemBlock&) = delete;
  QVMemBlock& operator=(const QVMemBlock&) = delete;
  QVMemBlock(QVMemBlock&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  QVMemBlock& operator=(QVMemBlock&& o) noexcept {
    if (this != &o) {
      QVMemFree(p_);
      p_ = o.p_;
      o.p_ = nullptr;
    }
    return *this;
  }
  void* get() const { return p_; }
  template <class T> T* as() const { return static_cast<T*>(p_); }
  void* release() {
    void* p = p_;
    p_ = nullptr;
    return p;
  }

private:
  void* p_ = nullptr;
};

// Working memory kept between calls of the same size (the flow's level images, the scratch of
// pyramid builds), so that a render does not pay for fresh pages at every frame. It comes from
// the allocator like any other block and must go back through the allocator that gave it: every
// keeper registers a release, and all of them run before the allocator hooks change, when the
// worker pools stop (the plug-in's last unload) and when the host asks the plug-in to purge its
// caches. QVMemReleaseKept then purges every working memory too (WorkingMemory.h), after the
// keepers, whose objects may have held some of it.
using QVMemReleaseFunction = void (*)(void* keeper);
// Once per keeper; false when the registry is full (the keeper must then keep nothing).
bool QVMemRegisterKept(QVMemReleaseFunction release, void* keeper);
void QVMemReleaseKept();

// One object kept between calls. Take hands it out (null when none is kept, or while another
// caller holds it: concurrent callers each build their own); Keep stores it back, freeing the
// one it replaces.
template <class T> class QVMemKeeper {
public:
  T* Take() { return slot_.exchange(nullptr, std::memory_order_acq_rel); }
  void Keep(T* object) {
    std::call_once(registered_, [this] { canKeep_ = QVMemRegisterKept(&ReleaseKeeper, this); });
    delete (canKeep_ ? slot_.exchange(object, std::memory_order_acq_rel) : object);
  }
  void Release() { delete slot_.exchange(nullptr, std::memory_order_acq_rel); }

private:
  static void ReleaseKeeper(void* keeper) { static_cast<QVMemKeeper*>(keeper)->Release(); }
  std::atomic<T*> slot_{nullptr};
  std::once_flag registered_;
  bool canKeep_ = false;
};

// An owner whose object goes back to the keeper Keeper() names, instead of being freed, when it
// lets go of it.
template <class T, QVMemKeeper<T>& (*Keeper)()> struct QVMemKeepOnRelease {
  void operator()(T* object) const { Keeper().Keep(object); }
};
template <class T, QVMemKeeper<T>& (*Keeper)()>
using QVMemKeptPtr = std::unique_ptr<T, QVMemKeepOnRelease<T, Keeper>>;
