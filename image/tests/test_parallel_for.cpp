#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include "image/core/ClaimedBands.h"
#include "image/core/HostInfo.h"
#include "image/core/Progress.h"
#include "image/core/ThreadPool.h"
#include "platform/ofx/ofx_multithread.h"
#include "testsupport/guards.h"

namespace {

using vtest::Processors;

TEST(ThreadSplit, ThreadCountForRowsTable) {
  Processors guard(0);
  struct Case {
    int32_t processors, rows, threads;
  } cases[] = {
      {8, 15, 1}, {8, 31, 1}, {8, 32, 2},  {8, 100, 6},  {8, 1000, 8}, {4, 1000, 4},
      {8, 1, 1},  {8, 0, 0},  {8, -3, -3}, {1, 1000, 1}, {64, 64, 4},
  };
  for (const Case& c : cases) {
    SetProcessorCount(c.processors);
    EXPECT_EQ(ThreadCountForRows(c.rows), c.threads) << c.processors << " cpus, " << c.rows;
    EXPECT_EQ(ChunkCountForRows(99, c.rows), c.threads);
  }
  SetProcessorCount(0);
  EXPECT_GE(ProcessorCount(), 1);
}

TEST(ThreadSplit, ThreadBudgetHoldsOnItsOwnThreadOnly) {
  Processors guard(8);
  int32_t budgeted[3] = {}, after = 0, elsewhere = 0;
  std::thread job([&] {
    {
      const ScopedThreadProcessorBudget budget(3);
      budgeted[0] = ThreadCountForRows(1000);
      budgeted[1] = ThreadCountForItems(9);
      budgeted[2] = ProcessorCount(); // the process-wide count is untouched
    }
    after = ThreadCountForRows(1000);
  });
  job.join();
  elsewhere = ThreadCountForRows(1000);
  EXPECT_EQ(budgeted[0], 3);
  EXPECT_EQ(budgeted[1], 3);
  EXPECT_EQ(budgeted[2], 8);
  EXPECT_EQ(after, 8);
  EXPECT_EQ(elsewhere, 8);
  EXPECT_EQ(ThreadCountForItems(5), 5);
  EXPECT_EQ(ThreadCountForItems(0), 1);
}

TEST(ThreadSplit, SplitRowsTable) {
  struct Case {
    int32_t n, rows;
    std::vector<std::pair<int32_t, int32_t>> chunks;
  } cases[] = {
      {6, 100, {{0, 15}, {16, 31}, {32, 47}, {48, 63}, {64, 79}, {80, 99}}},
      {8, 5, {{0, -1}, {0, -1}, {0, -1}, {0, -1}, {0, -1}, {0, -1}, {0, -1}, {0, 4}}},
      {2, 33, {{0, 15}, {16, 32}}},
      {1, 7, {{0, 6}}},
  };
  for (const Case& c : cases) {
    for (int32_t i = 0; i < c.n; ++i) {
      int32_t first, last;
      SplitRows(c.n, i, c.rows, &first, &last);
      EXPECT_EQ(first, c.chunks[i].first) << c.n << "/" << c.rows << " chunk " << i;
      EXPECT_EQ(last, c.chunks[i].second) << c.n << "/" << c.rows << " chunk " << i;
    }
  }
}

TEST(ParallelForRows, EveryRowOnceForSpreadOfCounts) {
  for (int32_t rows : {0, 1, 2, 15, 16, 33, 100, 257, 1081}) {
    for (int32_t n : {0, 1, 2, 3, 7, 8, 13}) {
      std::vector<std::atomic<int>> seen(rows > 0 ? rows : 1);
      std::atomic<int> calls{0};
      ParallelForRows(n, rows, [&](int32_t, bool, int32_t first, int32_t last) {
        ++calls;
        for (int32_t y = first; y <= last; ++y) ++seen[y];
      });
      for (int32_t y = 0; y < rows; ++y)
        ASSERT_EQ(seen[y].load(), n >= 1 || rows == 1 ? 1 : 0) << n << "/" << rows;
      int expectedCalls = n < 1 && rows != 1 ? 0 : (n == 1 || rows == 1 ? 1 : n);
      EXPECT_EQ(calls.load(), expectedCalls) << n << "/" << rows;
    }
  }
}

TEST(ParallelForRowBands, EveryRowOnceInBalancedBands) {
  for (int32_t rows : {0, 1, 2, 15, 16, 33, 100, 257, 1081, 2160}) {
    for (int32_t n : {0, 1, 2, 3, 8, 13}) {
      std::vector<std::atomic<int>> seen(rows > 0 ? rows : 1);
      std::mutex m;
      std::vector<int32_t> sizes;
      ParallelForRowBands(n, rows, [&](int32_t first, int32_t last) {
        for (int32_t y = first; y <= last; ++y) ++seen[y];
        std::lock_guard<std::mutex> g(m);
        sizes.push_back(last - first + 1);
      });
      for (int32_t y = 0; y < rows; ++y)
        ASSERT_EQ(seen[y].load(), n >= 1 ? 1 : 0) << n << "/" << rows;
      if (n < 1 || rows < 1) continue;
      const auto [lo, hi] = std::minmax_element(sizes.begin(), sizes.end());
      EXPECT_LE(*hi - *lo, 1) << n << "/" << rows;
      EXPECT_GE(*lo, 1) << n << "/" << rows;
    }
  }
  EXPECT_EQ(ClaimedBandCount(8, 2160), 64);
  EXPECT_EQ(ClaimedBandCount(8, 100), 12);
  EXPECT_EQ(ClaimedBandCount(4, 4), 4);
}

// A thread held inside one band holds up only that band: the other threads take every other band
// meanwhile, which a fixed share of rows per thread would not allow.
TEST(ParallelForRowBands, AHeldBandDoesNotHoldTheOthers) {
  const int32_t rows = 1024, n = 4, bands = ClaimedBandCount(n, rows);
  ASSERT_GT(bands, n);
  std::atomic<int32_t> done{0};
  std::atomic<bool> othersFinishedFirst{false};
  ParallelForRowBands(n, rows, [&](int32_t first, int32_t) {
    if (first == 0) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (done.load() < bands - 1 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      othersFinishedFirst = done.load() == bands - 1;
    }
    ++done;
  });
  EXPECT_TRUE(othersFinishedFirst.load());
  EXPECT_EQ(done.load(), bands);
}

// Every band runs; the failure of the lowest failing band reaches the caller, and the pool serves
// the next run.
TEST(ParallelForRowBands, LowestFailingBandIsRaisedAfterAllBandsRan) {
  std::atomic<int32_t> rowsRun{0};
  try {
    ParallelForRowBands(4, 512, [&](int32_t first, int32_t last) {
      rowsRun += last - first + 1;
      if (first >= 400) PLThrow(kPLErrIncompatible);
      if (first >= 200) PLThrow(kPLErrMemory);
    });
    FAIL() << "no error";
  } catch (PLErr e) {
    EXPECT_EQ(e, kPLErrMemory);
  }
  EXPECT_EQ(rowsRun.load(), 512);
  std::atomic<int32_t> again{0};
  ParallelForRowBands(4, 64, [&](int32_t first, int32_t last) { again += last - first + 1; });
  EXPECT_EQ(again.load(), 64);
}

// The other chunks go to whichever thread claims them first, the caller included once its own
// chunk is done; they are never main, whichever thread runs them.
TEST(ParallelForRows, ChunkZeroRunsOnCallerAndIsTheOnlyMain) {
  std::mutex m;
  std::multiset<int32_t> otherChunks;
  std::thread::id mainThread;
  int mains = 0;
  int32_t mainIndex = -1;
  ParallelForRows(
      4, 64,
      [&](int32_t index, bool isMain, int32_t first, int32_t, int extra) {
        std::lock_guard<std::mutex> g(m);
        EXPECT_EQ(extra, 42);
        if (isMain) {
          ++mains;
          mainIndex = index;
          mainThread = std::this_thread::get_id();
          EXPECT_EQ(first, 0);
        } else {
          otherChunks.insert(index);
        }
      },
      42);
  EXPECT_EQ(mains, 1);
  EXPECT_EQ(mainIndex, 0);
  EXPECT_EQ(mainThread, std::this_thread::get_id());
  EXPECT_EQ(otherChunks, (std::multiset<int32_t>{1, 2, 3}));
}

TEST(ParallelForRows, EachChunkGetsItsOwnCopyOfTheArguments) {
  std::atomic<int> total{0};
  ParallelForRows(
      4, 64,
      [&](int32_t, bool, int32_t, int32_t, int value) {
        value += 1; // a chunk's change never reaches another chunk
        total += value;
      },
      10);
  EXPECT_EQ(total.load(), 44);
}

TEST(ParallelForRows, ChunkZeroErrorWaitsForOthersThenNextLoopRuns) {
  std::atomic<int> finished{0};
  try {
    ParallelForRows(4, 64, [&](int32_t index, bool, int32_t, int32_t) {
      if (index == 0) PLThrow(kPLErrInvalid);
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      ++finished;
    });
    FAIL() << "no error";
  } catch (PLErr e) {
    EXPECT_EQ(e, kPLErrInvalid);
  }
  // Every started chunk had ended before the error reached the caller.
  EXPECT_EQ(finished.load(), 3);
  std::atomic<int> rows{0};
  ParallelForRows(4, 64,
                  [&](int32_t, bool, int32_t first, int32_t last) { rows += last - first + 1; });
  EXPECT_EQ(rows.load(), 64);
}

TEST(ParallelForRows, ErrorEscapingAPoolChunkReachesTheCaller) {
  try {
    ParallelForRows(3, 48, [&](int32_t index, bool, int32_t, int32_t) {
      if (index == 2) PLThrow(kPLErrIncompatible);
    });
    FAIL() << "no error";
  } catch (PLErr e) {
    EXPECT_EQ(e, kPLErrIncompatible);
  }
}

TEST(ParallelForRows, InlineFormMayNestInsideAChunk) {
  std::atomic<int> inner{0};
  ParallelForRows(2, 32, [&](int32_t, bool, int32_t, int32_t) {
    ParallelForRows(1, 5, [&](int32_t, bool isMain, int32_t first, int32_t last) {
      EXPECT_TRUE(isMain);
      inner += last - first + 1;
    });
  });
  EXPECT_EQ(inner.load(), 10);
}

// A pooled parallel-for started inside a chunk (on the calling thread or a pool thread) runs its
// chunks on that thread, with the same rows, indices and errors as on the pool.
TEST(ParallelForRows, PooledFormNestedInAChunkRunsOnThatThread) {
  std::mutex m;
  std::vector<std::tuple<int32_t, int32_t, int32_t, int32_t>> inner; // outer, index, first, last
  std::atomic<int> innerMains{0}, foreignThreads{0};
  ParallelForRows(4, 64, [&](int32_t outer, bool, int32_t, int32_t) {
    const std::thread::id self = std::this_thread::get_id();
    ParallelForRows(3, 50, [&](int32_t index, bool isMain, int32_t first, int32_t last) {
      if (std::this_thread::get_id() != self) ++foreignThreads;
      innerMains += isMain;
      std::lock_guard<std::mutex> g(m);
      inner.emplace_back(outer, index, first, last);
    });
  });
  EXPECT_EQ(foreignThreads.load(), 0);
  EXPECT_EQ(innerMains.load(), 4); // chunk 0 of each nested run
  std::sort(inner.begin(), inner.end());
  std::vector<std::tuple<int32_t, int32_t, int32_t, int32_t>> expected;
  for (int32_t outer = 0; outer < 4; ++outer) {
    for (int32_t i = 0; i < 3; ++i) {
      int32_t first, last;
      SplitRows(3, i, 50, &first, &last);
      expected.emplace_back(outer, i, first, last);
    }
  }
  EXPECT_EQ(inner, expected);
  // An error of a nested chunk reaches the outer chunk, which carries it on.
  try {
    ParallelForRows(2, 32, [](int32_t, bool, int32_t, int32_t) {
      ParallelForRows(3, 48, [](int32_t index, bool, int32_t, int32_t) {
        if (index == 2) PLThrow(kPLErrAborted);
      });
    });
    FAIL() << "no error";
  } catch (PLErr e) {
    EXPECT_EQ(e, kPLErrAborted);
  }
  // The pool is free again afterwards.
  std::atomic<int> rows{0};
  ParallelForRows(4, 64,
                  [&](int32_t, bool, int32_t first, int32_t last) { rows += last - first + 1; });
  EXPECT_EQ(rows.load(), 64);
}

// Post and Wait handing a token back and forth between two threads, many times over: a lost
// wake-up leaves both waiting for ever.
TEST(BinarySemaphore, PingPongLosesNoWakeUp) {
  QVMP_BinarySemaphore ping(false), pong(false);
  constexpr int kRounds = 20000;
  std::thread other([&] {
    for (int i = 0; i < kRounds; ++i) {
      ping.Wait();
      pong.Post();
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    ping.Post();
    pong.Wait();
  }
  other.join();
  SUCCEED();
}

TEST(ParallelForRows, StopThreadPoolsThenReuseAndGrowth) {
  std::atomic<int> rows{0};
  auto count = [&](int32_t, bool, int32_t first, int32_t last) { rows += last - first + 1; };
  ParallelForRows(3, 90, count);
  StopThreadPools();
  StopThreadPools(); // a second stop on an empty pool is harmless
  ParallelForRows(3, 90, count);
  int32_t big = static_cast<int32_t>(std::thread::hardware_concurrency()) + 5;
  ParallelForRows(big, big * 16, count);
  ParallelForRows(2, 40, count);
  EXPECT_EQ(rows.load(), 90 + 90 + big * 16 + 40);
}

// Abort in a parallel operation: the main chunk's report fails, the others stop at their next
// report, every chunk writes its code into the operation's error cell.
TEST(ParallelForRows, AbortSpreadsThroughTheSharedCell) {
  QVIdleAndProgressClass top;
  top.SetAbort(true);
  std::atomic<int32_t> sharedAbort{0};
  std::atomic<int32_t> errorCell{0};
  std::atomic<int> workerReports{0};
  ParallelForRows(
      4, 64,
      [&](int32_t, bool isMain, int32_t first, int32_t last, QVIdleAndProgressClass* parent) {
        QVIldeAndProgressMPInterruptible progress(parent, isMain, &sharedAbort);
        try {
          for (int32_t y = first; y <= last; ++y) {
            if (!isMain) {
              // Workers wait for the main chunk's failed report before reporting.
              while (sharedAbort.load() == 0) std::this_thread::yield();
              ++workerReports;
            }
            progress.SetProgress(float(y - first) / float(last - first + 1));
          }
        } catch (PLErr e) {
          int32_t expected = 0;
          errorCell.compare_exchange_strong(expected, e);
        }
      },
      &top);
  EXPECT_EQ(errorCell.load(), kPLErrAborted);
  EXPECT_EQ(sharedAbort.load(), 1);
  EXPECT_EQ(workerReports.load(), 3); // each worker raised at its first report
}

// The host's multi-thread suite runs the chunks when the host is Nuke.
struct FakeHostThreads {
  static inline std::atomic<int> calls{0};
  static OfxStatus multiThread(OfxThreadFunctionV1 func, unsigned int n, void* arg) {
    ++calls;
    std::vector<std::thread> threads;
    for (unsigned i = 1; i < n; ++i) threads.emplace_back([=] { func(i, n, arg); });
    func(0, n, arg);
    for (auto& t : threads) t.join();
    return 0;
  }
};

TEST(ParallelForRows, NukeRunsChunksThroughTheHostSuite) {
  FakeHostThreads::calls = 0;
  OfxMultiThreadSuiteV1 suite{};
  suite.multiThread = &FakeHostThreads::multiThread;
  SetHostInfoText(gHostInfo.hostIdentifier, "uk.co.thefoundry.nuke");
  gHostMultiThreadSuite = &suite;
  StopThreadPools();
  std::atomic<int> rows{0}, mains{0};
  ParallelForRows(4, 64, [&](int32_t, bool isMain, int32_t first, int32_t last) {
    rows += last - first + 1;
    mains += isMain;
  });
  EXPECT_EQ(FakeHostThreads::calls.load(), 1);
  EXPECT_EQ(rows.load(), 64);
  EXPECT_EQ(mains.load(), 1);

  // Same first 20 characters.
  SetHostInfoText(gHostInfo.hostIdentifier, "uk.co.thefoundry.nukX");
  ParallelForRows(4, 64, [](int32_t, bool, int32_t, int32_t) {});
  EXPECT_EQ(FakeHostThreads::calls.load(), 2);

  SetHostInfoText(gHostInfo.hostIdentifier, "fr.inria.natron");
  ParallelForRows(4, 64, [](int32_t, bool, int32_t, int32_t) {});
  EXPECT_EQ(FakeHostThreads::calls.load(), 2);
  SetHostInfoText(gHostInfo.hostIdentifier, nullptr);
  gHostMultiThreadSuite = nullptr;
}

// Hosts that launch fewer threads than asked (threadMax tells how many), or whose multiThread
// fails after running some indices or none: every chunk runs exactly once, chunk 0 alone is the
// main one, and a chunk's error still reaches the caller.
struct ShortHandedHost {
  static inline unsigned int launched = 0;   // threads actually launched
  static inline unsigned int runIndices = 0; // indices run before failing
  static inline OfxStatus status = kOfxStatOK;
  static OfxStatus multiThread(OfxThreadFunctionV1 func, unsigned int n, void* arg) {
    const unsigned int count = std::min({n, launched, runIndices});
    std::vector<std::thread> threads;
    for (unsigned i = 1; i < count; ++i) threads.emplace_back([=] { func(i, count, arg); });
    if (count > 0) func(0, count, arg);
    for (auto& t : threads) t.join();
    return status;
  }
};

TEST(ParallelForRows, NukeHostWithFewerThreadsOrAFailureStillRunsEveryChunkOnce) {
  OfxMultiThreadSuiteV1 suite{};
  suite.multiThread = &ShortHandedHost::multiThread;
  SetHostInfoText(gHostInfo.hostIdentifier, kNukeHostIdentifier);
  gHostMultiThreadSuite = &suite;
  struct Case {
    unsigned int launched, runIndices;
    OfxStatus status;
  } cases[] = {
      {2, 99, kOfxStatOK},    {1, 99, kOfxStatOK},    {3, 99, kOfxStatOK},
      {5, 99, kOfxStatOK},    {4, 0, kOfxStatFailed}, {4, 1, kOfxStatErrMemory},
      {2, 2, kOfxStatFailed},
  };
  for (const Case& c : cases) {
    ShortHandedHost::launched = c.launched;
    ShortHandedHost::runIndices = c.runIndices;
    ShortHandedHost::status = c.status;
    std::vector<std::atomic<int>> seen(100);
    std::atomic<int> mains{0};
    std::mutex m;
    std::set<int32_t> indices;
    ParallelForRows(5, 100, [&](int32_t index, bool isMain, int32_t first, int32_t last) {
      for (int32_t y = first; y <= last; ++y) ++seen[y];
      mains += isMain;
      if (isMain) {
        EXPECT_EQ(index, 0);
      }
      std::lock_guard<std::mutex> g(m);
      indices.insert(index);
    });
    for (int32_t y = 0; y < 100; ++y) {
      ASSERT_EQ(seen[y].load(), 1) << c.launched << "/" << c.runIndices << " row " << y;
    }
    EXPECT_EQ(mains.load(), 1);
    EXPECT_EQ(indices, (std::set<int32_t>{0, 1, 2, 3, 4}));
  }
  ShortHandedHost::launched = 2;
  ShortHandedHost::runIndices = 99;
  ShortHandedHost::status = kOfxStatOK;
  try {
    ParallelForRows(5, 100, [](int32_t index, bool, int32_t, int32_t) {
      if (index == 3) PLThrow(kPLErrIncompatible);
    });
    FAIL() << "no error";
  } catch (PLErr e) {
    EXPECT_EQ(e, kPLErrIncompatible);
  }
  SetHostInfoText(gHostInfo.hostIdentifier, nullptr);
  gHostMultiThreadSuite = nullptr;
}

TEST(SpinLock, ExcludesUnderContention) {
  SpinLock lock;
  EXPECT_EQ(lock.lockWord.load(), 0u);
  lock.Lock();
  EXPECT_EQ(lock.lockWord.load(), kSpinLockTaken);
  std::atomic<bool> acquired{false};
  std::thread other([&] {
    lock.Lock();
    acquired = true;
    lock.Unlock();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(acquired.load());
  lock.Unlock();
  other.join();
  EXPECT_TRUE(acquired.load());

  int64_t counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        lock.Lock();
        ++counter;
        lock.Unlock();
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 8 * 20000);
}

TEST(SpinLock, ArrayCreateAndFree) {
  SpinLock** locks = CreateSpinLockArray(100);
  for (int i = 0; i < 100; ++i) {
    locks[i]->Lock();
    locks[i]->Unlock();
    EXPECT_EQ(locks[i]->lockWordPointer, &locks[i]->lockWord);
  }
  FreeSpinLockArray(locks);
  FreeSpinLockArray(nullptr);
}

TEST(BinarySemaphore, CountNeverExceedsOneAndStartWinsOverQuit) {
  QVMP_BinarySemaphore s(false);
  s.Post();
  s.Post();
  s.Wait(); // takes the one count
  std::atomic<bool> passed{false};
  std::thread t([&] {
    s.Wait();
    passed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(passed.load());
  s.Post();
  t.join();
  EXPECT_TRUE(passed.load());

  SemaphoreNotifier pair;
  QVMP_BinarySemaphore start(false, &pair), quit(false, &pair);
  start.Post();
  quit.Post();
  EXPECT_EQ(WaitForFirstOf(start, quit), 0);
  EXPECT_EQ(WaitForFirstOf(start, quit), 1);
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    quit.Post();
  });
  EXPECT_EQ(WaitForFirstOf(start, quit), 1);
  late.join();
}

TEST(WorkerSlots, SlotsRunJobsConcurrentlyAndRefuseBadIndices) {
  std::atomic<int> running{0}, peak{0};
  auto job = [](void* data) {
    auto* counters = static_cast<std::pair<std::atomic<int>*, std::atomic<int>*>*>(data);
    int now = ++*counters->first;
    int seen = counters->second->load();
    while (now > seen && !counters->second->compare_exchange_weak(seen, now)) {
    }
    // Wait for the other slot's job to be running too (bounded, so slots that ran one after
    // the other fail the test rather than hang it); a fixed sleep lost the overlap when the
    // machine was busy.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (counters->second->load() < 2 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    --*counters->first;
  };
  std::pair<std::atomic<int>*, std::atomic<int>*> data{&running, &peak};
  try {
    RunOnWorker(64, job, &data);
    FAIL();
  } catch (PLErr e) {
    EXPECT_EQ(e, kPLErrInvalid);
  }
  RunOnWorker(0, job, &data);
  RunOnWorker(63, job, &data);
  WaitForWorker(63);
  WaitForWorker(0);
  EXPECT_EQ(peak.load(), 2);
  EXPECT_THROW(WaitForWorker(-1), PLErr);
  // A slot runs its next job after the first was waited for; shutdown then restart.
  RunOnWorker(0, job, &data);
  WaitForWorker(0);
  ShutdownWorkerSlots();
  RunOnWorker(1, job, &data);
  WaitForWorker(1);
}

} // namespace
