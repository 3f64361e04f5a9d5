#pragma once
// The fill relaxation's work on one row: a Jacobi step of the row's segments, the guide's
// Laplacian there, and the pixels a step reaches. Only the fill's own files include it.
//
// A row's segments are stretches of its columns that hold every pixel a step of the row computes
// (its fill pixels) or that the next step reads (those beside, above or below a fill pixel),
// where two such stretches closer than a few pixels are one segment. A step goes over a segment
// whole: a fill pixel takes its new value, every other pixel keeps its own (copied), so that the
// stepped row holds all the next step reads, in few calls of the span kernel.
//
// Rows are given by pointers that hold column x at 4 * (x - o) for an origin o; rows above the
// first and below the last are null. Every kernel level does the baseline's operations lane for
// lane in the same order (the build contracts none into fused multiply-adds): all give the same
// bits.
#include <cstdint>

namespace plfill {

// Runs of one row as pairs of first and last columns.
struct RunList {
  const int32_t* runs;
  int64_t count;
};

template <class F> inline void ForRuns(RunList list, F&& f) {
  for (int64_t i = 0; i < list.count; ++i) f(list.runs[2 * i], list.runs[2 * i + 1]);
}

// f(x0, x1) for the part of each run within the columns lo..hi.
template <class F> inline void ForRunsIn(RunList list, int64_t lo, int64_t hi, F&& f) {
  for (int64_t i = 0; i < list.count; ++i) {
    const int64_t x0 = list.runs[2 * i], x1 = list.runs[2 * i + 1];
    if (x1 < lo) continue;
    if (x0 > hi) return;
    f(x0 < lo ? lo : x0, x1 > hi ? hi : x1);
  }
}

// The pixels of a run list.
inline int64_t RunPixels(RunList list) {
  int64_t count = 0;
  ForRuns(list, [&](int64_t x0, int64_t x1) { count += x1 - x0 + 1; });
  return count;
}

// Bytes 255 at the pixels of a row (mask bytes m, w pixels) that are fill pixels or have one
// beside, above or below them (above and below: the mask rows there, null beyond the image), 0
// elsewhere: what a step of the row computes or the next step reads.
void ReachedRow(const uint8_t* above, const uint8_t* m, const uint8_t* below, int64_t w,
                uint8_t* out);

// Stretches of reached pixels of a row at most this many columns apart make one segment: a call
// of the span kernel and its part-filled vectors cost about as much as the pixels between.
inline constexpr int64_t kSegmentGap = 32;

// n interior pixels of one row stepped from c (the row at the first of them), up and down (the
// rows above and below at the same column) and g (the guide's Laplacian) into out where their
// mask byte (m, one a pixel) is above 128, copied from c elsewhere; lane 3 is c's.
using StepSpanFn = void (*)(const float* c, const float* up, const float* down, const float* g,
                            const uint8_t* m, float* out, int64_t n);

// One step of row c over its segments within the columns lo..hi, w pixels wide, into out (column
// x at 4 * (x - outOrigin)); m: the row's mask bytes from column 0. g, the guide's Laplacian,
// holds column x at 4 * (x - o), or, packed, the row's segment pixels one after another (all of
// them, also those left of lo).
using StepRowFn = void (*)(RunList segments, const uint8_t* m, int64_t w, const float* up,
                           const float* c, const float* down, const float* g, bool packed,
                           float* out, int64_t outOrigin, StepSpanFn span, int64_t lo, int64_t hi,
                           int64_t o);

// n interior pixels' plain Laplacian (all four lanes) from c, up and down into out.
using LaplacianSpanFn = void (*)(const float* c, const float* up, const float* down, float* out,
                                 int64_t n);

// The kernels for the machine (the transfer fill's kernel level) and the clamp of the steps.
StepSpanFn ChooseStepSpan(bool clamp);
StepRowFn ChooseStepRow(bool clamp);
LaplacianSpanFn ChooseLaplacianSpan();

// The plain Laplacian of all four lanes of row c over its segments within the columns lo..hi
// into out (column x at 4 * (x - o), as the rows), w pixels wide.
void LaplacianRow(RunList segments, int64_t w, const float* up, const float* c, const float* down,
                  float* out, LaplacianSpanFn span, int64_t lo, int64_t hi, int64_t o);

} // namespace plfill
