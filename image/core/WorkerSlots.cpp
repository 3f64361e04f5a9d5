// Worker slots: 64 numbered long-lived threads that each run one posted job at a time. The colour
// library uses them to run two feature detections at once; the pool shutdown tears them down.
#include <atomic>

#include "ThreadPool.h"

namespace {
constexpr int32_t kSlots = 64;

struct SlotJob {
  QVSlotCallback callback = nullptr;
  void* userData = nullptr;
  int32_t slot = 0;
};

struct SlotThread : QVMem {
  int32_t slot = 0;
  QVMP_Thread thread;
};

// Doubles as the flag that the slots exist: it is stored last with release order, so a thread that
// loads it non-null with acquire order also sees slotJobs and slotThreads set.
std::atomic<QVMP_BinarySemaphoreStaticInit*> slotLocks{nullptr};
SlotJob* slotJobs = nullptr;
SlotThread* slotThreads = nullptr;

void SlotWorkerMain(void* argument) {
  SlotThread& record = *static_cast<SlotThread*>(argument);
  QVMP_Thread& t = record.thread;
  for (;;) {
    // The start signal comes first in the wait, so a job already posted still runs when quit is
    // posted too; the thread ends on the next pass.
    if (WaitForFirstOf(t.startSignal, t.quitSignal) != 0) return;
    SlotJob& job = slotJobs[record.slot];
    if (job.callback) job.callback(job.userData);
    // Cleared before the done post, since the thread released by that post may store the slot's
    // next job at once.
    job.callback = nullptr;
    t.doneSignal.Post();
  }
}

void DestroySlots(QVMP_BinarySemaphoreStaticInit* locks, SlotJob* jobs, SlotThread* threads) {
  delete[] locks;
  QVMemFree(jobs);
  delete[] threads;
}

// Two first callers can both find no slots; slotSemaphore lets one build them, and the other finds
// slotLocks set and returns.
void CreateSlots() {
  slotSemaphore.Wait();
  if (slotLocks.load(std::memory_order_acquire)) {
    slotSemaphore.Post();
    return;
  }
  QVMP_BinarySemaphoreStaticInit* locks = nullptr;
  SlotJob* jobs = nullptr;
  SlotThread* threads = nullptr;
  try {
    locks = new QVMP_BinarySemaphoreStaticInit[kSlots];
    jobs = static_cast<SlotJob*>(QVMemAlloc(sizeof(SlotJob) * kSlots));
    for (int32_t i = 0; i < kSlots; ++i) new (&jobs[i]) SlotJob();
    threads = new SlotThread[kSlots];
  } catch (...) {
    DestroySlots(locks, jobs, threads);
    slotSemaphore.Post();
    throw;
  }
  slotJobs = jobs;
  slotThreads = threads;
  slotLocks.store(locks, std::memory_order_release);
  slotSemaphore.Post();
}
} // namespace

// Returns without waiting for the job. A slot holds one job and its signals count to 1, so a
// caller pairs each call with WaitForWorker before using the slot again.
void RunOnWorker(int32_t slot, QVSlotCallback callback, void* userData) {
  if (!slotLocks.load(std::memory_order_acquire)) CreateSlots();
  if (slot < 0 || slot >= kSlots) PLThrow(kPLErrInvalid);
  QVMP_BinarySemaphore& lock = slotLocks.load(std::memory_order_acquire)[slot];
  lock.Wait();
  try {
    slotJobs[slot].slot = slot;
    slotJobs[slot].userData = userData;
    slotJobs[slot].callback = callback;
    SlotThread& record = slotThreads[slot];
    if (!record.thread.running) {
      // Set before the thread starts, because the worker finds its job through it.
      record.slot = slot;
      record.thread.Start(&SlotWorkerMain, &record);
    }
    record.thread.startSignal.Post();
  } catch (...) {
    slotJobs[slot].callback = nullptr;
    lock.Post();
    throw;
  }
  lock.Post();
}

// Takes the slot's one done post, so a second wait without a new job blocks. The slot's lock is
// held meanwhile, which keeps RunOnWorker on this slot waiting too.
void WaitForWorker(int32_t slot) {
  if (slot < 0 || slot >= kSlots) PLThrow(kPLErrInvalid);
  QVMP_BinarySemaphoreStaticInit* locks = slotLocks.load(std::memory_order_acquire);
  // A wait on slots that were never created has no job to wait for.
  if (!locks) return;
  locks[slot].Wait();
  slotThreads[slot].thread.doneSignal.Wait();
  locks[slot].Post();
}

void ShutdownWorkerSlots() {
  slotSemaphore.Wait();
  QVMP_BinarySemaphoreStaticInit* locks = slotLocks.load(std::memory_order_acquire);
  if (locks) {
    for (int32_t i = 0; i < kSlots; ++i) {
      locks[i].Wait();
      slotThreads[i].thread.StopAndJoin();
      locks[i].Post();
    }
    // With the pointer null, a later RunOnWorker builds a new set and a later WaitForWorker
    // returns at once.
    slotLocks.store(nullptr, std::memory_order_release);
    DestroySlots(locks, slotJobs, slotThreads);
    slotJobs = nullptr;
    slotThreads = nullptr;
  }
  slotSemaphore.Post();
}
