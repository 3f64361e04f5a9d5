#pragma once
// Adjustment of a displacement field by block matching and propagation.
//
// Along each row (passes 1 and 2) and each column (passes 3 and 4) a pixel takes over the vector
// of the neighbour it has just passed when that vector pairs the 3x3 block of A around the pixel
// with B more closely than its own: pass 1 walks rows left to right, 2 right to left, 3 columns
// top to bottom, 4 bottom to top. A vector can travel along a whole line in one pass, since each
// pixel sees the vector its predecessor has just taken; lines are independent and run in
// parallel. The field uses the solver's convention (d pairs A(x) with B(x - d)); greyA, greyB
// and the masks are one-channel float, disp two-channel float, all of one size.
//
// Masks (both given): a pixel is adjusted only where all nine mask A values around it are at
// least 0.95, and a position of B counts only where the sixteen mask B values under its sample
// are. latLong selects the equirectangular forms of passes 1 and 2 (every pixel, columns wrap,
// rows cross the poles); passes 3 and 4 have none.
#include <cstdint>

#include "image/core/PLImage.h"

class QVIdleAndProgressClass;

// Cost of pairing the 3x3 block a (row-major, a[3 * m + k] = A(x - 1 + k, y - 1 + m)) with B
// sampled bilinearly at (px - 1 + k, py - 1 + m). Returns false, cost untouched, unless
// 1 <= px <= w - 2 and 1 <= py <= h - 2 (and, with maskB, the 4x4 mask values read are all at
// least 0.95). B and maskB: one-channel float images. Only the tests call these two: they are the
// costs of the tests' reference pass, which the visits are checked against.
bool BlockMatchCost3x3(const float a[9], const PLImage* greyB, float px, float py, float* cost);
bool BlockMatchCost3x3Masked(const float a[9], const PLImage* greyB, const PLImage* maskB, float px,
                             float py, float* cost);

// One pass (1 to 4) over every line; throws the PLErr of a failed worker, PLErr 5 for bad
// arguments. Masks are used only when both are given.
void AdjustVectorsPass(int32_t pass, PLImage* greyA, PLImage* greyB, PLImage* disp, PLImage* maskA,
                       PLImage* maskB, bool latLong);

// Passes 1 to 4 in order, with an abort point (progress->Idle) after each. work: null, or a
// one-channel float image of the same size that the passes may overwrite; it keeps the cost of
// each pixel's vector from one pass to the next, which changes no result.
void AdjustVectorsCPU(PLImage* greyA, PLImage* greyB, PLImage* disp, PLImage* maskA, PLImage* maskB,
                      bool latLong, QVIdleAndProgressClass* progress, PLImage* work = nullptr);

// The solver's dispatch point: the OpenCL form (given the masks) under rule G (FlowDispatch.h);
// otherwise the four passes on the CPU without masks, each followed by progress->Idle.
void OCLAdjustVectors(PLImage* greyA, PLImage* greyB, PLImage* disp, PLImage* maskA, PLImage* maskB,
                      bool latLong, QVIdleAndProgressClass* progress, PLImage* work = nullptr);
