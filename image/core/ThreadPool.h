#pragma once
// Execution support: binary semaphores, thread records, spin locks and the row parallel-for.
//
// All parallel work goes through ParallelForRows: an operation picks a thread count for its row
// count (ThreadCountForRows) and the rows are cut into contiguous chunks; chunk 0 runs on the
// calling thread (the only one allowed to report progress upward), the others on whichever of
// the caller and the threads of a process-wide pool (created on first use) claims them first.
// A chunk's rows and index never depend on the thread that runs it. One pooled parallel-for
// runs at a time in the process. Chunks never let an error leave a worker: they write it into
// an error cell among their arguments, and the operation raises it after ParallelForRows
// returns.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>

#include "PLErr.h"
#include "QVMem.h"

struct SemaphoreState;

// Sleepers of one or more semaphores. A pool thread waits on its start and quit signals at once,
// so those two share one notifier; every other semaphore has its own.
struct SemaphoreNotifier {
  std::mutex m;
  std::condition_variable cv;
  std::atomic<int> sleepers{0};
};

// A semaphore whose count is 0 or 1: a post on a signalled semaphore leaves it signalled.
class QVMP_BinarySemaphore : public QVMem {
public:
  explicit QVMP_BinarySemaphore(bool signalled = false)
      : QVMP_BinarySemaphore(signalled, nullptr) {}
  // shared: a notifier that this semaphore shares with others that one thread waits on together
  // (WaitForFirstOf); null gives the semaphore its own.
  QVMP_BinarySemaphore(bool signalled, SemaphoreNotifier* shared);
  virtual ~QVMP_BinarySemaphore();
  QVMP_BinarySemaphore(const QVMP_BinarySemaphore&) = delete;
  QVMP_BinarySemaphore& operator=(const QVMP_BinarySemaphore&) = delete;

  void Create(SemaphoreNotifier* shared = nullptr); // when missing; PLErr 1 on failure
  void Close();
  void Post();
  void Wait();

  SemaphoreState* handle = nullptr;
  uint8_t created = 0;
};

// The variant built signalled, for process-wide semaphores made at load.
class QVMP_BinarySemaphoreStaticInit : public QVMP_BinarySemaphore {
public:
  QVMP_BinarySemaphoreStaticInit() : QVMP_BinarySemaphore(true) {}
};

// Waits until first or second is signalled and takes it; first wins when both are. The two must
// share a notifier. Returns 0 for first, 1 for second, -1 when they cannot be waited on together.
int WaitForFirstOf(QVMP_BinarySemaphore& first, QVMP_BinarySemaphore& second);

using QVThreadFunction = void (*)(void* argument);

// A long-lived worker thread with start, done and quit signals.
class QVMP_Thread : public QVMem {
public:
  QVMP_Thread();
  virtual ~QVMP_Thread();

  void Start(QVThreadFunction function, void* argument); // PLErr 1 on failure
  // Posts quit, waits for the thread to end and closes the three semaphores.
  void StopAndJoin();

  SemaphoreNotifier pairNotifier;
  QVMP_BinarySemaphore startSignal;
  QVMP_BinarySemaphore doneSignal;
  QVMP_BinarySemaphore quitSignal;
  std::thread* threadHandle = nullptr;
  uint8_t running = 0;
};

// A lock word taken by atomic exchange, yielding the processor between attempts.
class SpinLock {
public:
  SpinLock();
  void Lock();
  void Unlock();

  std::atomic<uint32_t> lockWord{0};
  std::atomic<uint32_t>* lockWordPointer;
  void (*yield)() = nullptr;
};

inline constexpr uint32_t kSpinLockTaken = 0x6B636F6C; // "lock" in memory order

SpinLock** CreateSpinLockArray(int32_t count); // PLErr 1 when an allocation fails
void FreeSpinLockArray(SpinLock** pointers);

// Type-erased work of one parallel-for: run(work, threadIndex, isMain, first, last).
struct PoolWork {
  void (*run)(const void* work, int32_t threadIndex, bool isMain, int32_t firstRow,
              int32_t lastRow) = nullptr;
  const void* work = nullptr;
};

struct ThreadPoolEntry : QVMP_Thread {
  ThreadPoolEntry();
  int32_t chunkFirst = -1;
  int32_t chunkLast = -1;
  PoolWork args;
  // The chunk's work; null when there is none.
  decltype(PoolWork::run) callback = nullptr;
  int32_t threadIndex = 0;
  // A failure that escaped the chunk on a pool thread (callbacks are meant to keep their own).
  int32_t escapedError = 0;
  // Set by the thread that runs the chunk through the host's threads, so that each runs once.
  std::atomic<bool> taken{false};
};

int32_t ThreadCountForRows(int32_t rows);
int32_t ChunkCountForRows(int32_t threads, int32_t rows);
void SetProcessorCount(int32_t n);
int32_t ProcessorCount();
// Caps the processor count that ThreadCountForRows uses on the calling thread alone (n < 1: no
// cap) for a scope, the cap it had restored on every exit, so that jobs running side by side can
// share the processors without changing the count that every other thread of the process reads.
class ScopedThreadProcessorBudget {
public:
  explicit ScopedThreadProcessorBudget(int32_t n);
  ~ScopedThreadProcessorBudget();
  ScopedThreadProcessorBudget(const ScopedThreadProcessorBudget&) = delete;
  ScopedThreadProcessorBudget& operator=(const ScopedThreadProcessorBudget&) = delete;

private:
  int32_t kept_;
};
// Threads for items of coarse work (planes, levels) that need no minimum share each: the
// processor count, within the calling thread's budget, but no more than items; at least 1.
int32_t ThreadCountForItems(int32_t items);
void SplitRows(int32_t n, int32_t i, int32_t rows, int32_t* first, int32_t* last);

void ParallelForRowsWork(int32_t n, int32_t rows, const PoolWork& work);
void RunPoolEntries(int32_t n, ThreadPoolEntry* entries);
void PoolWorkerMain(void* entry);
// The thread function handed to the host's multi-thread suite; custom is the run's own record.
void HostThreadEntry(unsigned int threadIndex, unsigned int threadMax, void* custom);
void StopRowPool();
void StopThreadPools();
void ShutdownWorkerSlots();

// Runs callback(threadIndex, isMain, firstRow, lastRow, args...) over rows 0..rows-1 in n chunks
// and returns when every chunk has finished. threadIndex is the chunk's index, so that working
// state picked by it belongs to one chunk whichever thread runs it. Each chunk gets its own copy
// of args. A PLErr of the calling thread's chunk is raised to the caller after every chunk has
// ended. Started inside a chunk of another parallel-for, it runs its chunks in turn on that
// chunk's thread.
template <class F, class... Args>
void ParallelForRows(int32_t n, int32_t rows, F&& callback, Args... args) {
  if (n == 1 || rows == 1) {
    callback(0, true, 0, rows - 1, args...);
    return;
  }
  if (n < 1) return;
  using Callback = std::decay_t<F>;
  struct Work {
    Callback* callback;
    std::tuple<Args...> args;
  };
  Callback cb(std::forward<F>(callback));
  Work work{&cb, std::tuple<Args...>(args...)};
  PoolWork pw;
  pw.work = &work;
  pw.run = [](const void* w, int32_t threadIndex, bool isMain, int32_t first, int32_t last) {
    const Work* wk = static_cast<const Work*>(w);
    std::tuple<Args...> copy = wk->args;
    std::apply([&](auto&... a) { (*wk->callback)(threadIndex, isMain, first, last, a...); }, copy);
  };
  ParallelForRowsWork(n, rows, pw);
}

// Worker slots: 64 long-lived threads that each run one posted job at a time.
using QVSlotCallback = void (*)(void* userData);
void RunOnWorker(int32_t slot, QVSlotCallback callback, void* userData);
void WaitForWorker(int32_t slot);

// Process-wide semaphores built at load.
extern QVMP_BinarySemaphoreStaticInit slotSemaphore;
extern QVMP_BinarySemaphore poolSemaphore;
// Posted by the pool thread that finishes the last chunk of a run, for the caller waiting on it.
extern QVMP_BinarySemaphore poolRunDone;
