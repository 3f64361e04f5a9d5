#include "ThreadPool.h"
#include "ClaimedBands.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>

#include "HostInfo.h"
#include "SimdLevel.h"
#include "platform/ofx/ofx_multithread.h"

// ---------------------------------------------------------------------------------------------
// Semaphores

struct SemaphoreState {
  std::atomic<int> count{0};
  SemaphoreNotifier* notifier = nullptr;
  bool ownsNotifier = false;
  // Sequentially consistent on purpose: a sleeper announces itself (sleepers++) and then reads
  // count, while Post writes count and then reads sleepers to decide whether to notify. Only a
  // single total order over those four accesses guarantees that one side sees the other; with a
  // weaker read here both could miss each other and the wake-up would be lost.
  bool TryTake() {
    int expected = 1;
    return count.load(std::memory_order_seq_cst) == 1 &&
           count.compare_exchange_strong(expected, 0, std::memory_order_seq_cst);
  }
};

namespace {
// A parallel-for hands work to threads that have just finished the previous one; a short spin
// before sleeping saves the two context switches a sleep costs when the next run follows at
// once. The spin is bounded in time, not in pauses (whose length differs tenfold between
// processors): on a busy machine every microsecond spun is taken from threads with work, and
// under load the pool's claiming already keeps a thread that wakes late from holding anyone up.
constexpr auto kSpinTime = std::chrono::microseconds(20);

template <class Ready> bool SpinFor(Ready ready) {
  const auto until = std::chrono::steady_clock::now() + kSpinTime;
  for (int i = 0;; ++i) {
    if (ready()) return true;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
    if ((i & 15) == 15 && std::chrono::steady_clock::now() >= until) return false;
  }
}
} // namespace

QVMP_BinarySemaphore::QVMP_BinarySemaphore(bool signalled, SemaphoreNotifier* shared) {
  Create(shared);
  if (signalled) Post();
}

QVMP_BinarySemaphore::~QVMP_BinarySemaphore() { Close(); }

void QVMP_BinarySemaphore::Create(SemaphoreNotifier* shared) {
  if (created) return;
  handle = new (std::nothrow) SemaphoreState;
  if (!handle) PLThrow(kPLErrMemory);
  if (shared) {
    handle->notifier = shared;
  } else {
    handle->notifier = new (std::nothrow) SemaphoreNotifier;
    if (!handle->notifier) {
      delete handle;
      handle = nullptr;
      PLThrow(kPLErrMemory);
    }
    handle->ownsNotifier = true;
  }
  created = 1;
}

void QVMP_BinarySemaphore::Close() {
  if (created) {
    if (handle->ownsNotifier) delete handle->notifier;
    delete handle;
  }
  handle = nullptr;
  created = 0;
}

void QVMP_BinarySemaphore::Post() {
  if (!handle) return;
  handle->count.store(1, std::memory_order_seq_cst);
  SemaphoreNotifier* n = handle->notifier;
  if (n->sleepers.load(std::memory_order_seq_cst) > 0) {
    std::lock_guard<std::mutex> g(n->m);
    n->cv.notify_all();
  }
}

void QVMP_BinarySemaphore::Wait() {
  SemaphoreState* s = handle;
  if (!s) return;
  if (SpinFor([s] { return s->TryTake(); })) return;
  SemaphoreNotifier* n = s->notifier;
  std::unique_lock<std::mutex> g(n->m);
  n->sleepers.fetch_add(1, std::memory_order_seq_cst);
  while (!s->TryTake()) n->cv.wait(g);
  n->sleepers.fetch_sub(1, std::memory_order_relaxed);
}

int WaitForFirstOf(QVMP_BinarySemaphore& first, QVMP_BinarySemaphore& second) {
  SemaphoreState* a = first.handle;
  SemaphoreState* b = second.handle;
  if (!a || !b || a->notifier != b->notifier) return -1;
  int taken = -1;
  auto take = [&] {
    if (a->TryTake())
      taken = 0;
    else if (b->TryTake())
      taken = 1;
    return taken >= 0;
  };
  if (SpinFor(take)) return taken;
  SemaphoreNotifier* n = a->notifier;
  std::unique_lock<std::mutex> g(n->m);
  n->sleepers.fetch_add(1, std::memory_order_seq_cst);
  while (!take()) n->cv.wait(g);
  n->sleepers.fetch_sub(1, std::memory_order_relaxed);
  return taken;
}

// ---------------------------------------------------------------------------------------------
// Threads

QVMP_Thread::QVMP_Thread() : startSignal(false, &pairNotifier), quitSignal(false, &pairNotifier) {}

QVMP_Thread::~QVMP_Thread() {
  if (running) {
    quitSignal.Post();
    // The owners join their threads before destroying records; a record that is still running
    // here is released without waiting, as the thread's owner decided.
    if (threadHandle) {
      threadHandle->detach();
      delete threadHandle;
    }
    threadHandle = nullptr;
    running = 0;
  }
}

void QVMP_Thread::Start(QVThreadFunction function, void* argument) {
  if (running) return;
  startSignal.Create(&pairNotifier);
  doneSignal.Create();
  quitSignal.Create(&pairNotifier);
  threadHandle = nullptr;
  try {
    threadHandle = new std::thread(function, argument);
  } catch (...) {
    threadHandle = nullptr;
    PLThrow(kPLErrMemory);
  }
  running = 1;
}

void QVMP_Thread::StopAndJoin() {
  if (running) {
    quitSignal.Post();
    if (threadHandle) {
      if (threadHandle->joinable()) threadHandle->join();
      delete threadHandle;
    }
    startSignal.Close();
    doneSignal.Close();
    quitSignal.Close();
    threadHandle = nullptr;
    running = 0;
  }
}

// ---------------------------------------------------------------------------------------------
// Spin locks

static void YieldProcessor() { std::this_thread::yield(); }

SpinLock::SpinLock() : lockWordPointer(&lockWord), yield(&YieldProcessor) {}

void SpinLock::Lock() {
  while (lockWordPointer->exchange(kSpinLockTaken, std::memory_order_seq_cst) != 0) {
    if (yield) yield();
  }
}

void SpinLock::Unlock() { lockWordPointer->exchange(0, std::memory_order_seq_cst); }

SpinLock** CreateSpinLockArray(int32_t count) {
  if (count < 0) PLThrow(kPLErrInvalid);
  SpinLock** pointers =
      static_cast<SpinLock**>(QVMemAlloc(QVMemCheckedSize(count ? count : 1, sizeof(SpinLock*))));
  void* block = QVMemTryAlloc(QVMemCheckedSize(count ? count : 1, sizeof(SpinLock)));
  if (!block) {
    QVMemFree(pointers);
    PLThrow(kPLErrMemory);
  }
  SpinLock* locks = static_cast<SpinLock*>(block);
  for (int32_t i = 0; i < count; ++i) pointers[i] = new (&locks[i]) SpinLock();
  if (count == 0) pointers[0] = locks; // keeps the block reachable for the free
  return pointers;
}

void FreeSpinLockArray(SpinLock** pointers) {
  if (!pointers) return;
  QVMemFree(pointers[0]); // SpinLock is trivially destructible in effect: no destructor to run
  QVMemFree(pointers);
}

// ---------------------------------------------------------------------------------------------
// Row split

namespace {
std::atomic<int32_t> gProcessorCount{0};

int32_t SystemProcessorCount() {
  unsigned n = std::thread::hardware_concurrency();
  return n ? static_cast<int32_t>(n) : 1;
}

ThreadPoolEntry* gPoolEntries = nullptr;
int32_t gPoolSize = 0;
} // namespace

int32_t ProcessorCount() {
  int32_t p = gProcessorCount.load(std::memory_order_relaxed);
  if (p == 0) p = SystemProcessorCount();
  p = std::max(p, 1);
  gProcessorCount.store(p, std::memory_order_relaxed);
  return p;
}

namespace {
thread_local int32_t tProcessorBudget = 0;

int32_t BudgetedProcessorCount() {
  const int32_t p = ProcessorCount();
  return tProcessorBudget > 0 && tProcessorBudget < p ? tProcessorBudget : p;
}
} // namespace

ScopedThreadProcessorBudget::ScopedThreadProcessorBudget(int32_t n) : kept_(tProcessorBudget) {
  tProcessorBudget = n;
}
ScopedThreadProcessorBudget::~ScopedThreadProcessorBudget() { tProcessorBudget = kept_; }

int32_t ThreadCountForItems(int32_t items) {
  return std::max(1, std::min(BudgetedProcessorCount(), items));
}

int32_t ThreadCountForRows(int32_t rows) {
  int32_t p = BudgetedProcessorCount();
  int32_t n = rows <= p ? rows : p;
  while (n > 1 && rows / n < 16) --n;
  return n;
}

int32_t ChunkCountForRows(int32_t /*threads*/, int32_t rows) { return ThreadCountForRows(rows); }

void SetProcessorCount(int32_t n) { gProcessorCount.store(n, std::memory_order_relaxed); }

void SplitRows(int32_t n, int32_t i, int32_t rows, int32_t* first, int32_t* last) {
  int32_t d = rows / n;
  *first = i * d;
  *last = (i >= n - 1) ? rows - 1 : (i + 1) * d - 1;
}

// Claimed bands: enough per thread that a thread started late or preempted costs the pass little,
// but no band so thin that its start (one atomic add, a new stretch of rows for the prefetcher)
// weighs in.
namespace {
constexpr int32_t kBandsPerThread = 8;
constexpr int32_t kMinBandRows = 8;
} // namespace

int32_t ClaimedBandCount(int32_t n, int32_t rows) {
  if (rows < 1 || n < 1) return 0;
  const int64_t byRows = std::max<int64_t>(1, rows / kMinBandRows);
  const int64_t byThreads = static_cast<int64_t>(n) * kBandsPerThread;
  return static_cast<int32_t>(
      std::max<int64_t>(std::min<int64_t>(byRows, byThreads), std::min(n, rows)));
}

void ClaimedBandRows(int32_t bands, int32_t i, int32_t rows, int32_t* first, int32_t* last) {
  *first = static_cast<int32_t>(static_cast<int64_t>(i) * rows / bands);
  *last = static_cast<int32_t>(static_cast<int64_t>(i + 1) * rows / bands) - 1;
}

void ClaimedBands::Fail(int32_t band, int32_t code) {
  const uint64_t mine =
      (static_cast<uint64_t>(static_cast<uint32_t>(band)) << 32) | static_cast<uint32_t>(code);
  uint64_t seen = failure.load(std::memory_order_relaxed);
  while (mine < seen && !failure.compare_exchange_weak(seen, mine, std::memory_order_acq_rel,
                                                       std::memory_order_relaxed)) {
  }
}

// ---------------------------------------------------------------------------------------------
// The row pool
//
// A chunk keeps its rows, its index and its place in the error order, but it belongs to no
// thread: the caller runs chunk 0 (the one that may report progress), then the caller and every
// woken pool thread claim the other chunks in index order from one shared counter until none is
// left. On a busy machine the system may leave a woken thread waiting for a processor for
// milliseconds; its chunks then go to the threads that do run instead of holding them all up.

ThreadPoolEntry::ThreadPoolEntry() = default;

namespace {
int32_t CodeOfCurrentException() {
  try {
    throw;
  } catch (PLErr e) {
    return e != 0 ? e : kPLErrInvalid;
  } catch (const std::bad_alloc&) {
    return kPLErrMemory;
  } catch (...) {
    return kPLErrInvalid;
  }
}

// Set while the thread runs a chunk of a pooled parallel-for. The pool is busy then (the caller
// holds poolSemaphore and waits for this chunk), so a parallel-for started inside the chunk runs
// its chunks on this thread instead of waiting for the pool for ever.
thread_local bool tInsideChunk = false;

struct ChunkScope {
  bool saved = tInsideChunk;
  ChunkScope() { tInsideChunk = true; }
  ~ChunkScope() { tInsideChunk = saved; }
};

void RunEntry(ThreadPoolEntry& e, bool isMain) {
  if (!e.callback) return;
  ChunkScope scope;
  PLClearUpperVectorState();
  try {
    e.callback(e.args.work, e.threadIndex, isMain, e.chunkFirst, e.chunkLast);
  } catch (...) {
    e.escapedError = CodeOfCurrentException();
  }
}

// The chunks of a parallel-for nested in another's chunk, one after the other on this thread,
// with the rows, indices and error order the pool would give them.
void RunChunksInline(int32_t n, int32_t rows, const PoolWork& work) {
  int32_t error = 0;
  for (int32_t i = 0; i < n; ++i) {
    int32_t first = 0, last = -1;
    SplitRows(n, i, rows, &first, &last);
    try {
      work.run(work.work, i, i == 0, first, last);
    } catch (...) {
      if (error == 0) error = CodeOfCurrentException();
    }
  }
  if (error) PLThrow(error);
}

// What the host's thread function receives: the filled entries and how many there are.
struct HostThreadRun {
  ThreadPoolEntry* entries = nullptr;
  int32_t count = 0;
};

// Runs chunk i unless another thread has taken it.
void RunChunkOnce(ThreadPoolEntry& e, int32_t i) {
  bool expected = false;
  if (e.taken.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
    RunEntry(e, i == 0);
  }
}

// The pooled parallel-for in progress (one at a time, under poolSemaphore).
//
// claim holds the run's generation in its high 32 bits and the number of chunks not yet claimed
// in its low 32 bits; a claim takes chunk count - unclaimed. A thread reads count and entries
// only after its claim succeeded: the run cannot end before that chunk is finished, so they are
// still the run's own, while a thread that woke late compares a stale generation and claims
// nothing. The caller writes count and entries before it publishes the generation.
struct PoolRun {
  std::atomic<uint64_t> claim{0};
  std::atomic<int32_t> finished{0};
  int32_t count = 0;
  ThreadPoolEntry* entries = nullptr;
};
PoolRun gRun;

constexpr uint64_t kUnclaimedMask = 0xFFFFFFFFull;

// Claims and runs chunks until none is left unclaimed. The thread that finishes the run's last
// chunk wakes the caller, unless it is the caller.
void ClaimChunks(bool caller) {
  uint64_t word = gRun.claim.load(std::memory_order_acquire);
  while ((word & kUnclaimedMask) != 0) {
    if (!gRun.claim.compare_exchange_weak(word, word - 1, std::memory_order_acq_rel,
                                          std::memory_order_acquire))
      continue;
    const int32_t count = gRun.count;
    const int32_t i = count - static_cast<int32_t>(word & kUnclaimedMask);
    RunEntry(gRun.entries[i], false);
    if (gRun.finished.fetch_add(1, std::memory_order_acq_rel) + 1 == count && !caller)
      poolRunDone.Post();
    word = gRun.claim.load(std::memory_order_acquire);
  }
}

void FreePool() {
  if (!gPoolEntries) return;
  for (int32_t i = 0; i < gPoolSize; ++i) gPoolEntries[i].~ThreadPoolEntry();
  QVMemFree(gPoolEntries);
  gPoolEntries = nullptr;
  gPoolSize = 0;
}

void GrowPool(int32_t n) {
  StopRowPool();
  int32_t processors = SystemProcessorCount();
  int32_t size = n < processors ? processors : n;
  void* block = QVMemAlloc(QVMemCheckedSize(size, sizeof(ThreadPoolEntry)));
  ThreadPoolEntry* entries = static_cast<ThreadPoolEntry*>(block);
  int32_t built = 0;
  try {
    for (; built < size; ++built) new (&entries[built]) ThreadPoolEntry();
  } catch (...) {
    for (int32_t i = 0; i < built; ++i) entries[i].~ThreadPoolEntry();
    QVMemFree(block);
    throw;
  }
  gPoolEntries = entries;
  gPoolSize = size;
}
} // namespace

void PoolWorkerMain(void* argument) {
  ThreadPoolEntry& e = *static_cast<ThreadPoolEntry*>(argument);
  for (;;) {
    // The wait spins a little before it sleeps, so that a thread still spinning from the last
    // run picks up the next one without a wake-up through the system.
    int which = WaitForFirstOf(e.startSignal, e.quitSignal);
    if (which != 0) return;
    ClaimChunks(false);
  }
}

void HostThreadEntry(unsigned int threadIndex, unsigned int threadMax, void* custom) {
  // The host may launch fewer threads than asked and says how many in threadMax: each launched
  // thread takes every threadMax-th chunk from its own index on.
  const HostThreadRun& run = *static_cast<const HostThreadRun*>(custom);
  const int64_t step = threadMax > 0 ? threadMax : 1;
  for (int64_t i = threadIndex; i < run.count; i += step) {
    RunChunkOnce(run.entries[i], static_cast<int32_t>(i));
  }
}

void RunPoolEntries(int32_t n, ThreadPoolEntry* entries) {
  if (n == 1) PLThrow(kPLErrInvalid);
  // Every thread the run may wake exists before any chunk starts: a thread that cannot be
  // started fails the call with nothing run.
  for (int32_t i = 1; i < n; ++i) {
    if (!entries[i].running) entries[i].Start(&PoolWorkerMain, &entries[i]);
  }
  gRun.count = n;
  gRun.entries = entries;
  gRun.finished.store(0, std::memory_order_relaxed);
  const uint64_t generation = (gRun.claim.load(std::memory_order_relaxed) >> 32) + 1;
  gRun.claim.store((generation << 32) | static_cast<uint64_t>(n - 1), std::memory_order_release);
  for (int32_t i = 1; i < n; ++i) entries[i].startSignal.Post();

  RunEntry(entries[0], true);
  gRun.finished.fetch_add(1, std::memory_order_acq_rel);
  ClaimChunks(true);
  // Chunks still running on pool threads use the caller's arguments: wait for every one. A
  // wake-up left over from an earlier run only makes the loop look again.
  while (gRun.finished.load(std::memory_order_acquire) < n) poolRunDone.Wait();

  int32_t error = 0;
  for (int32_t i = 0; i < n && error == 0; ++i) error = entries[i].escapedError;
  if (error) PLThrow(error);
}

void ParallelForRowsWork(int32_t n, int32_t rows, const PoolWork& work) {
  if (n == 1 || rows == 1) {
    work.run(work.work, 0, true, 0, rows - 1);
    return;
  }
  if (n < 1) return;
  if (tInsideChunk) {
    RunChunksInline(n, rows, work);
    return;
  }
  poolSemaphore.Wait();
  try {
    if (n > gPoolSize) GrowPool(n);
    for (int32_t i = 0; i < n; ++i) {
      ThreadPoolEntry& e = gPoolEntries[i];
      SplitRows(n, i, rows, &e.chunkFirst, &e.chunkLast);
      e.args = work;
      e.callback = work.run;
      e.threadIndex = i;
      e.escapedError = 0;
      e.taken.store(false, std::memory_order_relaxed);
    }
    const OfxMultiThreadSuiteV1* suite = gHostMultiThreadSuite;
    if (HostIsNukeForThreads() && suite && suite->multiThread) {
      HostThreadRun run{gPoolEntries, n};
      suite->multiThread(&HostThreadEntry, static_cast<unsigned>(n), &run);
      // Whatever the host did not run (it failed, or launched threads that did not cover every
      // chunk) runs here, so that no row is left unwritten behind a success.
      for (int32_t i = 0; i < n; ++i) RunChunkOnce(gPoolEntries[i], i);
      int32_t error = 0;
      for (int32_t i = 0; i < n && error == 0; ++i) error = gPoolEntries[i].escapedError;
      if (error) PLThrow(error);
    } else {
      RunPoolEntries(n, gPoolEntries);
    }
  } catch (...) {
    int32_t code = CodeOfCurrentException();
    poolSemaphore.Post();
    PLThrow(code);
  }
  poolSemaphore.Post();
}

void StopRowPool() {
  for (int32_t i = 0; i < gPoolSize; ++i) gPoolEntries[i].StopAndJoin();
  FreePool();
}

void StopThreadPools() {
  poolSemaphore.Wait();
  StopRowPool();
  poolSemaphore.Post();
  ShutdownWorkerSlots();
  // The last unload: memory kept for the next call has no next call to serve.
  QVMemReleaseKept();
}
