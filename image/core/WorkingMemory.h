#pragma once
// Working memory a caller lends to the image operations it calls.
//
// A render makes the same working images frame after frame. A 4K float RGBA image is 140 MB:
// taken afresh from the allocator at every frame, its pages are mapped, faulted in and cleared by
// the system again, which costs as much as the passes that fill it. A render borrows a
// QVWorkingMemory (QVRenderWorkingMemory, below) and lends it to its thread
// (QVLendWorkingMemory). While it is lent, every block of kQVWorkingMemoryMinBytes or more that
// the thread asks of the image allocator (QVMemAlloc: images' pixels, scratch blocks, the
// library's own objects and vectors, whichever operation asks) takes its memory from it, and so
// does scratch memory held as a QVWorkingBlock; blocks go back to it when they are freed, on
// whatever thread.
//
// The memory comes from the allocator's hooks (the host's memory suite in a host) in chunks that
// the requests share: a request takes the place the same request of the last lending had (the
// k-th of its size) where that is free, else the smallest free stretch that holds it (looking
// first in the chunks made for requests no later in a lending than itself), and a stretch given
// back joins its free neighbours. Working images whose lives do not overlap thus share pages, so
// that the memory held is close to the most a render has in use at once, and the next frame of
// the same size finds every stretch where the last one left it: nothing is allocated or faulted
// in again. A chunk is whole huge pages (QVMemAllocHuge), so that the first frame faults it in
// 2 MiB at a time, and a request smaller than a huge page leaves the rest of its chunk to later
// ones. A chunk's pages are faulted in when it is made, so that a frame that places its blocks
// otherwise than the last one (an object kept from the last frame is not made again, sizes that
// follow the picture) finds them in memory too. A stretch holds what its last user left, as
// reused memory from any allocator does.
//
// What a working memory holds (the keeping rule, which every trim below applies): a chunk that
// has nothing out and that no lending took from within the last kQVWorkingMemoryKeep of lent time
// goes back to the allocator, checked when a lending ends (so memory kept for a frame size no
// longer rendered goes). Lent time is the time during which some working memory of the library
// is lent: a pause between renders, however long, ages nothing, and the render after it finds
// every chunk where the last one left it. Purge gives back every chunk with nothing out;
// when the working memory is destroyed, a chunk still partly out goes back once its last stretch
// does. QVMemReleaseKept (the host's purge, the plug-in's last unload and the allocator's change
// of hooks) purges every working memory and frees the idle ones renders share.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "QVMem.h"

// The least request that a lent working memory serves; smaller ones go to the allocator, whose
// heap keeps such blocks between frames without faulting their pages in again.
inline constexpr uint64_t kQVWorkingMemoryMinBytes = uint64_t(16) << 10;

// The keeping time of the keeping rule (above), in lent time.
inline constexpr std::chrono::milliseconds kQVWorkingMemoryKeep{5000};

// The clock the keeping time is read on: the steady clock, or the one a test sets (null restores
// the steady clock).
using QVWorkingMemoryClock = std::chrono::steady_clock::time_point (*)();
void QVSetWorkingMemoryClock(QVWorkingMemoryClock clock) noexcept;
std::chrono::steady_clock::time_point QVWorkingMemoryNow() noexcept;

class QVWorkingMemory {
public:
  QVWorkingMemory();
  ~QVWorkingMemory();
  QVWorkingMemory(const QVWorkingMemory&) = delete;
  QVWorkingMemory& operator=(const QVWorkingMemory&) = delete;

  // A stretch of at least size bytes, aligned to 64 bytes; PLErr 1 when the allocator has no
  // chunk for it.
  void* Take(uint64_t size);
  // Gives a stretch back to the working memory it came from; false (nothing done) for memory
  // that came from none.
  static bool GiveBack(void* pointer) noexcept;
  // Makes sure a free stretch holds size bytes, making a chunk of that size where none does,
  // without taking it: the place of a large block that comes after a step whose many smaller
  // blocks all go first. Those then take their places within it and leave it whole again for the
  // large one, where made after them it found their memory cut into chunks too small for it and
  // took a chunk of its own. Nothing is taken: the places later lendings look for are as without
  // it. PLErr 1 when the allocator has no chunk for it.
  void Reserve(uint64_t size);

  // Gives every chunk with nothing out back to the allocator.
  void Purge() noexcept;
  // Purge of every working memory; the idle ones renders share go too.
  static void PurgeAll() noexcept;

  // What it holds: its chunks, their bytes, and the bytes out in stretches now.
  size_t Chunks() const;
  uint64_t HeldBytes() const;
  uint64_t BytesOut() const;

private:
  friend class QVLendWorkingMemory;
  friend class QVRenderWorkingMemory;
  uint64_t BeginLending();
  void EndLending(uint64_t epoch) noexcept;
  // Frees the chunks the keeping rule (above) lets go now; true when the memory holds no chunk
  // after it.
  bool FreeChunksUnusedFor(std::chrono::steady_clock::time_point now) noexcept;

  uint64_t epoch_ = 0; // guarded by the registry's lock
  uint64_t takes_ = 0; // takes since the latest lending began, likewise
};

// Lends a working memory to the operations the calling thread runs until the lender goes; null
// lends nothing. Lenders nest: the innermost one is in force. minBytes is the least request it
// serves.
class QVLendWorkingMemory {
public:
  explicit QVLendWorkingMemory(QVWorkingMemory* memory,
                               uint64_t minBytes = kQVWorkingMemoryMinBytes);
  ~QVLendWorkingMemory();
  QVLendWorkingMemory(const QVLendWorkingMemory&) = delete;
  QVLendWorkingMemory& operator=(const QVLendWorkingMemory&) = delete;

private:
  QVWorkingMemory* memory_;
  uint64_t minBytes_;
  QVLendWorkingMemory* outer_;
  bool began_ = false;
  uint64_t epoch_ = 0;
};

// The working memory lent to the calling thread that serves a request of size bytes, or null.
QVWorkingMemory* QVLentWorkingMemory(uint64_t size) noexcept;
// The working memory lent to the calling thread whatever the size, or null.
QVWorkingMemory* QVLentWorkingMemory() noexcept;

// The working memories the renders of the process share (each plug-in library has its own set).
// A render borrows the one given back last among those no other render is using, or a new one
// when every one is in use, lends it to its thread for its length and gives it back at its end:
// renders that follow one another reuse one memory whichever instance runs them, and renders
// that run at once each have their own. Whenever a render borrows or gives back, every idle
// memory is trimmed by the keeping rule (above), and one left with no chunk goes. The idle memory
// given back last is what the next render takes: a process that stops rendering keeps it, ready
// for its next render, until the host's purge, the end of the effect's last instance or the
// plug-in's unload. The other idle memories are what renders at once added: each goes whole once
// it has been idle for kQVWorkingMemoryKeep, pause or not.
//
// A render scope within another on the same thread is part of it. Where no memory can be made,
// the render lends nothing and takes its memory from the allocator.
class QVRenderWorkingMemory {
public:
  QVRenderWorkingMemory() noexcept;
  ~QVRenderWorkingMemory();
  QVRenderWorkingMemory(const QVRenderWorkingMemory&) = delete;
  QVRenderWorkingMemory& operator=(const QVRenderWorkingMemory&) = delete;

  // The memory borrowed (or the outer scope's), or null.
  QVWorkingMemory* get() const { return memory_; }

  // The shared memories (borrowed and idle) and the bytes their chunks hold.
  static size_t Memories();
  static uint64_t HeldBytes();

private:
  static void TrimShared(std::chrono::steady_clock::time_point now) noexcept;
  QVWorkingMemory* memory_ = nullptr;
  bool borrowed_ = false;
  std::optional<QVLendWorkingMemory> lend_;
};

// The bytes a request of size bytes takes from a working memory: what a caller sums over several
// requests to reserve one stretch for all of them (QVWorkingMemory::Reserve).
uint64_t QVWorkingStretchBytes(uint64_t size);

// The size to ask for a block whose size follows the picture (a count of pixels or runs that
// changes from frame to frame): size rounded up to one of eight steps in each power of two (at
// most an eighth more), so that frames whose counts differ a little ask for one size and find
// the stretch the last one left, rather than each a little more than any stretch holds.
uint64_t QVVaryingBlockSize(uint64_t size) noexcept;

// Scratch memory from the lent working memory where one serves its size, else from the
// allocator (QVMemAlloc); PLErr 1 when none can be had. Given back when the holder goes.
class QVWorkingBlock {
public:
  QVWorkingBlock() = default;
  explicit QVWorkingBlock(uint64_t size);
  ~QVWorkingBlock() { Free(); }
  QVWorkingBlock(const QVWorkingBlock&) = delete;
  QVWorkingBlock& operator=(const QVWorkingBlock&) = delete;
  QVWorkingBlock(QVWorkingBlock&& o) noexcept : p_(o.p_), working_(o.working_) { o.p_ = nullptr; }
  QVWorkingBlock& operator=(QVWorkingBlock&& o) noexcept {
    if (this != &o) {
      Free();
      p_ = o.p_;
      working_ = o.working_;
      o.p_ = nullptr;
    }
    return *this;
  }
  void* get() const { return p_; }
  template <class T> T* as() const { return static_cast<T*>(p_); }

private:
  void Free() noexcept;
  void* p_ = nullptr;
  bool working_ = false;
};
