/*
 * Recycles OpenCL images and buffers so that repeated requests of the same shape need no new
 * allocation. A request looks for an exact match on the free list and moves it to the used list;
 * on a miss it creates an object, and if that fails it empties the free list and tries once more.
 * A returned object moves back, after which the image pool trims at once, while the buffer pool
 * waits for a later miss that would exceed its budget. Lists and size totals describe the same
 * objects, so they have to change together under one hold of the lock.
 */
#include "OCLMemoryPools.h"

#include <cstdio>
#include <cstring>

#include "ComputeDevice.h"

namespace {
constexpr int32_t kListGrowth = 16;

// Unlocking in the destructor means that an early return or a PLThrow inside a pool method cannot
// leave the lock taken.
class SpinLockGuard {
public:
  // With take false the guard keeps a null pointer and neither locks nor unlocks, which lets a
  // method run under a lock its caller already holds.
  explicit SpinLockGuard(SpinLock& lock, bool take = true) : lock_(take ? &lock : nullptr) {
    if (lock_) lock_->Lock();
  }
  ~SpinLockGuard() {
    if (lock_) lock_->Unlock();
  }
  SpinLockGuard(const SpinLockGuard&) = delete;
  SpinLockGuard& operator=(const SpinLockGuard&) = delete;

private:
  SpinLock* lock_;
};

// False covers both a runtime without the entry point and a release that the runtime refuses.
bool ReleaseMem(cl_mem mem) {
  const OpenCLFunctions& cl = OpenCL();
  return cl.clReleaseMemObject && cl.clReleaseMemObject(mem) == CL_SUCCESS;
}
} // namespace

// Capacity goes 0, 16, 32 and so on. The fields change only after the reallocation succeeds, so a
// false return leaves them as they were. Pass a copy rather than a reference into the same list,
// because growing may move the array.
template <class Entry> bool PoolList<Entry>::Append(const Entry& e) {
  if (count == capacity) {
    uint64_t oldBytes = static_cast<uint64_t>(capacity) * sizeof(Entry);
    uint64_t newBytes = static_cast<uint64_t>(capacity + kListGrowth) * sizeof(Entry);
    void* grown = QVTryRealloc(entries, newBytes, oldBytes);
    if (!grown) return false;
    entries = static_cast<Entry*>(grown);
    capacity += kListGrowth;
  }
  entries[count++] = e;
  return true;
}

// With count 5 and index 1, three entries move down one place; for the last index none do. The
// index is not checked and must lie in 0 to count - 1. The entries are moved as bytes, so an entry
// type must stay plain data.
template <class Entry> void PoolList<Entry>::Remove(int32_t index) {
  std::memmove(entries + index, entries + index + 1,
               static_cast<size_t>(count - index - 1) * sizeof(Entry));
  --count;
}

// Frees the array alone. The handles stored in it must have been released or handed on beforehand.
template <class Entry> void PoolList<Entry>::Free() {
  QVMemFree(entries);
  entries = nullptr;
  count = capacity = 0;
}

// The member definitions live in this source file, so an entry type used from other sources needs
// its instantiation here to link.
template struct PoolList<PLOCLImagePool::Entry>;
template struct PoolList<PLOCLSimpleMemoryPool::Entry>;

// ---------------------------------------------------------------------------------------------
// Image pool

PLOCLImagePool::PLOCLImagePool(int32_t m, float budget) : mode(m), budgetMiB(budget) {}

// Images on the used list are released as well, so a handle obtained from Get must not be used
// after the pool is destroyed.
PLOCLImagePool::~PLOCLImagePool() {
  SpinLockGuard guard(lock);
  for (int32_t i = 0; i < freeList.count; ++i) ReleaseMem(freeList.entries[i].image);
  for (int32_t i = 0; i < usedList.count; ++i) ReleaseMem(usedList.entries[i].image);
  freeMiB = usedMiB = 0.0f;
  freeList.Free();
  usedList.Free();
}

// The match is exact: a free 512 by 512 image does not serve a request for 256 by 256.
int32_t PLOCLImagePool::Find(int32_t w, int32_t h, cl_channel_order order,
                             cl_channel_type type) const {
  for (int32_t i = 0; i < freeList.count; ++i) {
    const Entry& e = freeList.entries[i];
    if (e.width == w && e.height == h && e.order == order && e.type == type) return i;
  }
  return -1;
}

// The list is emptied even when a release fails, so a later Get cannot hand out one of these
// handles. The array itself is kept for reuse.
bool PLOCLImagePool::ReleaseFreeImages() {
  bool ok = true;
  for (int32_t i = 0; i < freeList.count; ++i)
    if (!ReleaseMem(freeList.entries[i].image)) ok = false;
  freeList.count = 0;
  freeMiB = 0.0f;
  return ok;
}

// Trimming is all or nothing. With a budget of 100, 70 used and 30 free, the total is not above
// the budget and everything stays; with 31 free, all 31 go. Used images count towards the total
// but are not released here. The caller holds the lock.
bool PLOCLImagePool::TrimLocked() {
  if (mode == kImagePoolKeepWithinBudget && !(usedMiB + freeMiB > budgetMiB)) return true;
  return ReleaseFreeImages();
}

// The result is carried out of the inner scope so that the lock is already released when the error
// is thrown.
void PLOCLImagePool::Trim() {
  bool ok;
  {
    SpinLockGuard guard(lock);
    ok = TrimLocked();
  }
  if (!ok) PLThrow(kPLErrGPUMemory);
}

int32_t PLOCLImagePool::Get(cl_mem* image, int32_t w, int32_t h, int32_t rowBytes,
                            cl_channel_order order, cl_channel_type type) {
  if (!image) return kPLErrInvalid;
  *image = nullptr;
  // The context comes from the device manager, whose lock is taken before a pool's lock on the
  // way down (Reset destroys the pools under it): ask for it before taking this pool's lock.
  cl_context context = OCLCurrentContext();
  SpinLockGuard guard(lock);
  if (freeList.count > 0) {
    int32_t i = Find(w, h, order, type);
    if (i >= 0) {
      // This has to be a copy, because Remove shifts the later entries into slot i. Appending
      // comes before removing, so when the used list cannot grow the image is still on the free
      // list.
      Entry e = freeList.entries[i];
      if (!usedList.Append(e)) return kPLErrMemory;
      freeList.Remove(i);
      freeMiB -= e.sizeMiB;
      usedMiB += e.sizeMiB;
      *image = e.image;
      return 0;
    }
  }
  // The product is taken in 64 bits so that a large image does not overflow int32_t. For example,
  // 8192 bytes per row times 1024 rows is 8388608 bytes, which gives 8 MiB.
  const float size = static_cast<float>(static_cast<int64_t>(rowBytes) * h) / 1048576.0f;
  if (usedMiB + freeMiB + size > budgetMiB && freeMiB > size) TrimLocked();

  const OpenCLFunctions& cl = OpenCL();
  cl_image_format format{order, type};
  auto create = [&]() -> cl_mem {
    if (!cl.clCreateImage2D) return nullptr;
    cl_int status = CL_SUCCESS;
    cl_mem created = cl.clCreateImage2D(context, CL_MEM_READ_WRITE, &format, static_cast<size_t>(w),
                                        static_cast<size_t>(h), 0, nullptr, &status);
    if (created && status != CL_SUCCESS) {
      ReleaseMem(created);
      created = nullptr;
    }
    return created;
  };
  cl_mem created = create();
  if (!created) {
    // The result of the release is ignored, since the second creation attempt decides the outcome.
    ReleaseFreeImages();
    created = create();
    if (!created) return kPLErrGPUMemory;
  }
  // Neither list knows the new image yet, so it must be released here or its handle would be lost.
  if (!usedList.Append(Entry{created, w, h, order, type, size})) {
    ReleaseMem(created);
    return kPLErrMemory;
  }
  usedMiB += size;
  // Checking the peak here is enough: reuse and return move a size between the two totals and do
  // not raise their sum.
  if (usedMiB + freeMiB > peakMiB) peakMiB = usedMiB + freeMiB;
  *image = created;
  return 0;
}

// The trim may release the image before this method ends, so the caller must give up its handle.
// The trim also runs when the image was not found on the used list.
void PLOCLImagePool::Return(cl_mem image) {
  bool ok = true;
  {
    SpinLockGuard guard(lock);
    for (int32_t i = 0; i < usedList.count; ++i) {
      if (usedList.entries[i].image != image) continue;
      Entry e = usedList.entries[i];
      usedList.Remove(i);
      usedMiB -= e.sizeMiB;
      if (freeList.Append(e)) {
        freeMiB += e.sizeMiB;
      } else if (!ReleaseMem(e.image)) {
        ok = false; // the free list cannot grow: the image is given up instead of kept
      }
      break;
    }
    if (!TrimLocked()) ok = false;
  }
  if (!ok) PLThrow(kPLErrGPUMemory);
}

// ---------------------------------------------------------------------------------------------
// Buffer pool

PLOCLSimpleMemoryPool::PLOCLSimpleMemoryPool(cl_command_queue q, cl_context c, int64_t budgetBytes)
    : queue(q), context(c), budget(budgetBytes) {}

PLOCLSimpleMemoryPool::~PLOCLSimpleMemoryPool() {
  SpinLockGuard guard(lock);
  for (int32_t i = 0; i < freeList.count; ++i) {
    ReleaseMem(freeList.entries[i].buffer);
    held -= freeList.entries[i].bytes;
  }
  for (int32_t i = 0; i < usedList.count; ++i) {
    ReleaseMem(usedList.entries[i].buffer);
    held -= usedList.entries[i].bytes;
  }
  freeList.Free();
  usedList.Free();
}

void PLOCLSimpleMemoryPool::ReleaseFreeBuffers() {
  for (int32_t i = 0; i < freeList.count; ++i) {
    // The size is taken off before the release is tried, because ReleaseBuffer may throw and the
    // entry leaves the pool regardless.
    held -= freeList.entries[i].bytes;
    try {
      ReleaseBuffer(freeList.entries[i].buffer);
    } catch (PLErr) {
      // The entry leaves the pool either way; a buffer the runtime would not release is lost.
    }
  }
  freeList.count = 0;
}

// The map is blocking, so the copy can start at once. True means that the unmap was queued, not
// that it has finished.
bool PLOCLSimpleMemoryPool::WriteBuffer(cl_mem buffer, int64_t size, const void* initial) {
  const OpenCLFunctions& cl = OpenCL();
  if (!cl.clEnqueueMapBuffer || !cl.clEnqueueUnmapMemObject) return false;
  cl_int status = CL_SUCCESS;
  void* mapped = cl.clEnqueueMapBuffer(queue, buffer, CL_TRUE, CL_MAP_WRITE, 0,
                                       static_cast<size_t>(size), 0, nullptr, nullptr, &status);
  if (!mapped || status != CL_SUCCESS) return false;
  std::memcpy(mapped, initial, static_cast<size_t>(size));
  return cl.clEnqueueUnmapMemObject(queue, buffer, mapped, 0, nullptr, nullptr) == CL_SUCCESS;
}

// Touches neither the lists nor held; GetBuffer records the buffer afterwards. createdCount rises
// only once the buffer has also been filled, if initial was given.
cl_mem PLOCLSimpleMemoryPool::CreateBuffer(int64_t size, const void* initial) {
  const OpenCLFunctions& cl = OpenCL();
  if (!cl.clCreateBuffer || size <= 0) return nullptr;
  cl_int status = CL_SUCCESS;
  cl_mem buffer = cl.clCreateBuffer(context, CL_MEM_READ_WRITE | CL_MEM_ALLOC_HOST_PTR,
                                    static_cast<size_t>(size), nullptr, &status);
  if (status != CL_SUCCESS)
    std::fputs("PLOCLDefaultSystemHandler Error: clCreateBuffer failed!\n", stdout);
  if (!buffer || status != CL_SUCCESS) {
    if (buffer) ReleaseMem(buffer);
    return nullptr;
  }
  if (initial && !WriteBuffer(buffer, size, initial)) {
    ReleaseMem(buffer);
    return nullptr;
  }
  ++createdCount;
  return buffer;
}

// A free buffer is reused only at exactly the same size. held covers used and free buffers alike,
// so reuse leaves it unchanged. Without initial, a reused buffer is not cleared.
cl_mem PLOCLSimpleMemoryPool::GetBuffer(int64_t size, const void* initial) {
  if (size <= 0) return nullptr;
  SpinLockGuard guard(lock);
  for (int32_t i = 0; i < freeList.count; ++i) {
    if (freeList.entries[i].bytes != size) continue;
    Entry e = freeList.entries[i];
    if (!usedList.Append(e)) PLThrow(kPLErrMemory);
    freeList.Remove(i);
    if (initial && !WriteBuffer(e.buffer, size, initial)) {
      // Back to the free list it came from (there is room: it was just taken out).
      usedList.count--;
      freeList.Append(e);
      PLThrow(kPLErrGPUMemory);
    }
    return e.buffer;
  }
  // The budget is soft. With a budget of 100, 80 held and 30 requested, 110 is too much and all
  // free buffers are released, but creation goes ahead even if the used buffers alone fill the
  // budget.
  if (held + size > budget) ReleaseFreeBuffers();
  cl_mem buffer = CreateBuffer(size, initial);
  if (!buffer) {
    ReleaseFreeBuffers();
    buffer = CreateBuffer(size, initial);
    if (!buffer) PLThrow(kPLErrGPUMemory);
  }
  if (!usedList.Append(Entry{buffer, size})) {
    ReleaseMem(buffer);
    PLThrow(kPLErrMemory);
  }
  held += size;
  return buffer;
}

// The blocking map makes the data readable before the copy, and the buffer goes back to the free
// list only after a successful unmap.
void PLOCLSimpleMemoryPool::ReadBackAndReturn(cl_mem buffer, int64_t size, void* destination) {
  SpinLockGuard guard(lock);
  const OpenCLFunctions& cl = OpenCL();
  cl_int status = CL_INVALID_OPERATION;
  void* mapped = cl.clEnqueueMapBuffer ? cl.clEnqueueMapBuffer(queue, buffer, CL_TRUE, CL_MAP_READ,
                                                               0, static_cast<size_t>(size), 0,
                                                               nullptr, nullptr, &status)
                                       : nullptr;
  if (!mapped || status != CL_SUCCESS) {
    std::fputs("Error: clEnqueueMapBuffer In OCL_GetFlowRow!\n", stdout);
    PLThrow(kPLErrGPUMemory);
  }
  std::memcpy(destination, mapped, static_cast<size_t>(size));
  status = cl.clEnqueueUnmapMemObject
               ? cl.clEnqueueUnmapMemObject(queue, buffer, mapped, 0, nullptr, nullptr)
               : CL_INVALID_OPERATION;
  if (status != CL_SUCCESS) {
    std::fputs("Error: clEnqueueUnmapMemObject In OCL_GetFlowRow!\n", stdout);
    PLThrow(kPLErrGPUMemory);
  }
  // Passes false because the guard at the top of this method already holds the lock.
  ReturnBuffer(buffer, false);
}

// Pass takeLock false only while holding the pool's lock. held stays the same on a normal return,
// since the buffer still exists on the free list.
void PLOCLSimpleMemoryPool::ReturnBuffer(cl_mem buffer, bool takeLock) {
  SpinLockGuard guard(lock, takeLock);
  for (int32_t i = 0; i < usedList.count; ++i) {
    if (usedList.entries[i].buffer != buffer) continue;
    Entry e = usedList.entries[i];
    usedList.Remove(i);
    if (!freeList.Append(e)) {
      // The free list cannot grow: give the buffer up rather than lose track of it.
      held -= e.bytes;
      ReleaseMem(e.buffer);
    }
    ++releasedCount;
    return;
  }
}

void PLOCLSimpleMemoryPool::ReleaseBuffer(cl_mem buffer) {
  if (!ReleaseMem(buffer)) PLThrow(kPLErrGPUMemory);
  ++releasedCount;
}
