#pragma once
// The row parallel-for for work whose result does not depend on where the rows are cut: small
// bands claimed by whichever thread of the pool is free. Most per-pixel passes keep one chunk per
// thread: the pool already hands chunks that no thread has started to the threads that run, and
// on a loaded machine these bands have not shown a gain over that for a plain pass
// (bench_pool_load's BM_PassUnderLoad and bench_parallel's BM_ClaimedBandsCopy compare the two);
// the compute-heavier L*a*b* conversion and the exact colour sums claim bands.
#include <atomic>
#include <cstdint>
#include <new>

#include "PLErr.h"
#include "ThreadPool.h"

// Bands of claimed rows for ParallelForRowBands: how many bands rows 0..rows-1 are cut into for n
// threads, and band i's rows (bands differ by at most one row).
int32_t ClaimedBandCount(int32_t n, int32_t rows);
void ClaimedBandRows(int32_t bands, int32_t i, int32_t rows, int32_t* first, int32_t* last);

// The claim counter and the first failure (in band order) of one ParallelForRowBands run.
struct ClaimedBands {
  std::atomic<int32_t> next{0};
  // (band << 32) | code of the lowest band that failed; all ones while none has.
  std::atomic<uint64_t> failure{~0ull};
  int32_t bands = 0;
  int32_t rows = 0;
  void Fail(int32_t band, int32_t code);
};

// Claims bands of claim until none is left, body(band, first, last) for each; body returns false to
// claim no more on this thread. For chunks of a ParallelForRows that keep state of their own
// across the bands they claim (sums whose result the split cannot change).
template <class Body> void ClaimBands(ClaimedBands& claim, Body&& body) {
  for (;;) {
    const int32_t i = claim.next.fetch_add(1, std::memory_order_relaxed);
    if (i >= claim.bands) return;
    int32_t first = 0, last = -1;
    ClaimedBandRows(claim.bands, i, claim.rows, &first, &last);
    if (!body(i, first, last)) return;
  }
}

// Runs body(first, last) over rows 0..rows-1 on n threads of the pool, in bands several times
// smaller than rows / n that each thread claims as it becomes free: a thread the system keeps
// waiting for a processor holds up one small band, not a whole share of the pass. Only for work
// whose result does not depend on where the rows are cut (the bands differ between runs and
// threads); work that keeps state per chunk uses ParallelForRows. Every band runs even when one
// fails; the failure of the lowest band is raised once all have ended.
template <class Body> void ParallelForRowBands(int32_t n, int32_t rows, Body&& body) {
  if (rows < 1 || n < 1) return;
  if (n == 1 || rows == 1) {
    body(0, rows - 1);
    return;
  }
  ClaimedBands claim;
  claim.bands = ClaimedBandCount(n, rows);
  claim.rows = rows;
  ParallelForRows(n, rows, [&claim, &body](int32_t, bool, int32_t, int32_t) {
    ClaimBands(claim, [&claim, &body](int32_t i, int32_t first, int32_t last) {
      try {
        body(first, last);
      } catch (PLErr e) {
        claim.Fail(i, e != 0 ? e : kPLErrInvalid);
      } catch (const std::bad_alloc&) {
        claim.Fail(i, kPLErrMemory);
      } catch (...) {
        claim.Fail(i, kPLErrInvalid);
      }
      return true;
    });
  });
  const uint64_t f = claim.failure.load(std::memory_order_acquire);
  if (f != ~0ull) PLThrow(static_cast<int32_t>(f & 0xFFFFFFFFull));
}
