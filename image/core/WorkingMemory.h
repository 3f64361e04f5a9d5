#pragma once
// Working memory a caller lends to the image operations it calls.
//
// A render makes the same working images frame after frame. A 4K float RGBA image is 140 MB:
// taken afresh from the allocator at every frame, its pages are mapped, faulted in and cleared by
// the system again, which costs as much as the passes that fill it. An effect instance keeps a
// QVWorkingMemory and lends it to the thread of each render (QVLendWorkingMemory). While it is
// lent, every image of kQVWorkingMemoryMinBytes or more of pixels that the thread makes (the
// allocating PLImage constructors, whichever operation calls them) takes its pixels from it, and
// so does scratch memory held as a QVWorkingBlock; pixels and blocks go back to it when their
// image or block goes, on whatever thread.
//
// The memory comes from the image allocator (the host's memory suite in a host) in chunks that
// the requests share: a request takes the smallest free stretch that holds it (looking first in
// the chunks made for requests no later in a lending than itself), and a stretch given back joins
// its free neighbours. Working images whose lives do not overlap thus share pages, so
// that the memory held is close to the most a render has in use at once, and the next frame of
// the same size finds every stretch where the last one left it: nothing is allocated or faulted
// in again. A stretch holds what its last user left, as reused memory from any allocator does.
//
// What a working memory holds: when a lending ends, the chunks that no request took from since it
// began and that have nothing out go back to the allocator (so memory kept for another frame size
// goes); Purge gives back every chunk with nothing out; when the working memory is destroyed, a
// chunk still partly out goes back once its last stretch does. QVMemReleaseKept (the host's purge
// and the allocator's change of hooks) purges every working memory.
#include <cstddef>
#include <cstdint>

#include "QVMem.h"

// The least request that a lent working memory serves; smaller ones go to the allocator.
inline constexpr uint64_t kQVWorkingMemoryMinBytes = uint64_t(1) << 20;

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

  // Gives every chunk with nothing out back to the allocator.
  void Purge() noexcept;
  // Purge of every working memory.
  static void PurgeAll() noexcept;

  // What it holds: its chunks, their bytes, and the bytes out in stretches now.
  size_t Chunks() const;
  uint64_t HeldBytes() const;
  uint64_t BytesOut() const;

private:
  friend class QVLendWorkingMemory;
  uint64_t BeginLending();
  void EndLending(uint64_t epoch) noexcept;
  void FreeChunksIf(bool untouchedSince, uint64_t epoch) noexcept;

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

// Scratch memory from the lent working memory where one serves its size, else from the
// allocator (QVMemAlloc); PLErr 1 when none can be had. Given back when the holder goes.
class QVWorkingBlock {
public:
  QVWorkingBlock() = default;
  explicit QVWorkingBlock(uint64_t size);
  ~QVWorkingBlock() { Free(); }
  QVWorkingBlock(const QVWorkingBlock&) = delete;
  QVWorkingBlock& operator=(const QVWorkingBlock&) = delete;
  QVWorkingBlock(QVWorkingBlock&& o) noexcept : p_(o.p_), working_(o.working_) {
    o.p_ = nullptr;
  }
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
