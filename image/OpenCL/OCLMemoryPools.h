#pragma once
// The two per-device pools that recycle OpenCL objects: 2-D images by exact geometry and format,
// buffers by exact byte size. Each pool holds a used list and a free list; a returned object goes
// to the free list, and budgets bound what the free lists keep. Every operation holds the pool's
// spin lock for its whole duration.
#include <cstdint>

#include "image/core/QVMem.h"
#include "image/core/ThreadPool.h"
#include "platform/opencl/cl_api.h"

// A growable array of pool entries, grown 16 entries at a time through the image allocator.
template <class Entry> struct PoolList {
  Entry* entries = nullptr;
  int32_t count = 0;
  int32_t capacity = 0;

  bool Append(const Entry& e); // false when the list cannot grow
  void Remove(int32_t index);  // keeps the order of the others
  void Free();
};

class PLOCLImagePool : public QVMem {
public:
  struct Entry {
    cl_mem image;
    int32_t width;
    int32_t height;
    cl_channel_order order;
    cl_channel_type type;
    float sizeMiB;
  };

  // kImagePoolKeepWithinBudget keeps returned images while the budget allows; any other mode
  // releases them at once.
  static constexpr int32_t kImagePoolKeepWithinBudget = 1;
  PLOCLImagePool(int32_t mode, float budgetMiB);
  ~PLOCLImagePool();
  PLOCLImagePool(const PLOCLImagePool&) = delete;
  PLOCLImagePool& operator=(const PLOCLImagePool&) = delete;

  // A read-write image of this geometry and format, pooled or new, in the calling thread's
  // device context. Returns 0, 9 (no image could be created, also after releasing every free
  // image) or 1 (the used list cannot grow); the code is returned, never thrown.
  int32_t Get(cl_mem* image, int32_t width, int32_t height, int32_t rowBytes,
              cl_channel_order order, cl_channel_type type);
  // Moves a held image to the free list (an image the pool does not hold is left alone), then
  // trims. PLErr 9 when releasing a free image fails.
  void Return(cl_mem image);
  // kImagePoolKeepWithinBudget: releases every free image when used + free exceed the budget;
  // other modes: always.
  // PLErr 9 when a release fails (the entries are dropped all the same).
  void Trim();
  // The first free entry of this geometry and format, or -1. The caller holds lock.
  int32_t Find(int32_t width, int32_t height, cl_channel_order order, cl_channel_type type) const;

  int32_t mode;
  float budgetMiB;
  float usedMiB = 0.0f;
  float freeMiB = 0.0f;
  float peakMiB = 0.0f;
  PoolList<Entry> usedList;
  PoolList<Entry> freeList;
  SpinLock lock;

private:
  bool ReleaseFreeImages(); // caller holds lock; false when a release failed
  bool TrimLocked();
};

class PLOCLSimpleMemoryPool final : public QVMem {
public:
  struct Entry {
    cl_mem buffer;
    int64_t bytes;
  };

  PLOCLSimpleMemoryPool(cl_command_queue queue, cl_context context, int64_t budgetBytes);
  ~PLOCLSimpleMemoryPool();
  PLOCLSimpleMemoryPool(const PLOCLSimpleMemoryPool&) = delete;
  PLOCLSimpleMemoryPool& operator=(const PLOCLSimpleMemoryPool&) = delete;

  // A buffer of exactly size bytes (pooled or new), filled with initial when given; none for
  // size 0. PLErr 9 when none can be created even after releasing every free buffer, PLErr 1
  // when the used list cannot grow.
  virtual cl_mem GetBuffer(int64_t size, const void* initial);
  // Copies the buffer's first size bytes to destination and returns the buffer to the free
  // list. PLErr 9 when the map or the unmap fails.
  virtual void ReadBackAndReturn(cl_mem buffer, int64_t size, void* destination);
  // Moves a used buffer to the free list; a buffer the pool does not hold is ignored.
  virtual void ReturnBuffer(cl_mem buffer, bool takeLock);
  // Releases the buffer (PLErr 9 on failure) and counts it; the lists are the caller's business.
  virtual void ReleaseBuffer(cl_mem buffer);
  // A new read-write buffer in the pool's context, filled with initial when given; none when it
  // cannot be created or filled.
  virtual cl_mem CreateBuffer(int64_t size, const void* initial);

  cl_command_queue queue;
  cl_context context;
  int64_t createdCount = 0;
  int64_t releasedCount = 0;
  int64_t budget;
  int64_t held = 0;
  PoolList<Entry> usedList;
  PoolList<Entry> freeList;
  SpinLock lock;

private:
  void ReleaseFreeBuffers(); // caller holds lock
  bool WriteBuffer(cl_mem buffer, int64_t size, const void* initial);
};
