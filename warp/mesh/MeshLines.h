#pragma once
// Per-line routines of the forward mesh warp: what a row worker computes for one mesh line
// before it draws the cells between that line and the next.
//
// A mesh line is one row or one column of source pixels inside the drawing box. Its buffers are
// indexed by the absolute coordinate along the line (the column on a row line, the row on a
// column line), so a call writes entries first..last only and leaves the others as they were;
// last < first writes nothing. The routines validate nothing: the forward warp's entry
// guarantees 4-channel sources, 2-channel float flows and sizes of at least 2 x 2, and the
// caller sizes the buffers. They only read the images, so any number of threads may run them at
// once, each with buffers of its own.
#include <cstdint>

#include "image/core/PLImage.h"
#include "image/filtering/Samplers.h"
#include "warp/mesh/MeshWarpParams.h"

namespace meshwarp {

// Base index and fraction of a bilinear lookup along an axis whose last index is last: from the
// last index on (however far) the pair (last - 1, last) with weight 1 on last; in (-1, last) the
// truncation; at or below -1, or NaN, the first sample with weight 0. The comparisons are made
// in float, so no value reaches an integer conversion outside its range.
inline void LookupAxis(float p, int32_t last, int32_t* base, float* fraction) {
  if (p >= static_cast<float>(last)) {
    *base = last > 0 ? last - 1 : 0;
    *fraction = 1.0f;
  } else if (p > -1.0f) {
    *base = static_cast<int32_t>(p);
    *fraction = p - static_cast<float>(*base);
  } else {
    *base = 0;
    *fraction = 0.0f;
  }
}

} // namespace meshwarp

// Colours of one line segment into entries of four floats (R, G, B, A in storage order), values
// unscaled: 0..255 for 8-bit, 0..65535 for 16-bit sources, floats bit for bit. A column line
// follows the signed row step, so entry i holds logical row i of a bottom-up image too.
void FetchLineColors_Column_U8(PLVec4* buffer, int32_t x, int32_t first, int32_t last,
                               const PLImage* source);
void FetchLineColors_Column_U16(PLVec4* buffer, int32_t x, int32_t first, int32_t last,
                                const PLImage* source);
void FetchLineColors_Column_F32(PLVec4* buffer, int32_t x, int32_t first, int32_t last,
                                const PLImage* source);
void FetchLineColors_Row_U8(PLVec4* buffer, int32_t y, int32_t first, int32_t last,
                            const PLImage* source);
void FetchLineColors_Row_U16(PLVec4* buffer, int32_t y, int32_t first, int32_t last,
                             const PLImage* source);
void FetchLineColors_Row_F32(PLVec4* buffer, int32_t y, int32_t first, int32_t last,
                             const PLImage* source);

// Bilinear flow vector at (x, y) in flow pixels; xLimit, yLimit = the flow's last column and
// row, rowStep its signed row step. out receives (x component, y component); returns out.
float* SampleVectorBilinear(const PLImage* flow, int32_t xLimit, int32_t yLimit, int32_t rowStep,
                            float x, float y, float* out);

// Displaced positions of the vertices (i, y), i = first..last, of source row y, in working
// pixels, two floats (x, y) per entry. Of params only atFactorSize and factor are read; the
// floats are the per-run factors that the row worker forms once:
//   workingScale = (working size - 1) / (destination size - 1),
//   flowRatio    = (flow size - 1) / (source size - 1),
//   flowFactor   = amount / flowRatio,
// and the offsets of the current supersampling pass. Every vertex off source row 0 and column 0
// is then nudged by +0.0001 in x and y: the edges of an undisplaced mesh pass just beside the
// pixel centres instead of through them, so each pixel is drawn by one cell, not by two.
void CalcLineVertexPositions_Row(const ForwardWarpParams* params, float* positions, int32_t y,
                                 int32_t first, int32_t last, const PLImage* flow,
                                 const PLImage* source, float workingScaleX, float workingScaleY,
                                 float flowRatioX, float flowRatioY, float flowFactorX,
                                 float flowFactorY, float subPixelOffsetX, float subPixelOffsetY);
// The same for the vertices (x, i), i = first..last, of source column x.
void CalcLineVertexPositions_Column(const ForwardWarpParams* params, float* positions, int32_t x,
                                    int32_t first, int32_t last, const PLImage* flow,
                                    const PLImage* source, float workingScaleX, float workingScaleY,
                                    float flowRatioX, float flowRatioY, float flowFactorX,
                                    float flowFactorY, float subPixelOffsetX,
                                    float subPixelOffsetY);

// The positions of the vertices of a row line (rowLine) or a column line, entry i split into
// xs[i] and ys[i]: the same values, for callers that work on the coordinates separately.
void CalcLineVertexPositionsSplit(const ForwardWarpParams* params, bool rowLine, float* xs,
                                  float* ys, int32_t line, int32_t first, int32_t last,
                                  const PLImage* flow, const PLImage* source, float workingScaleX,
                                  float workingScaleY, float flowRatioX, float flowRatioY,
                                  float flowFactorX, float flowFactorY, float subPixelOffsetX,
                                  float subPixelOffsetY);

// Levels of detail of the vertices (i, y), i = first..last, of source row y, one float per entry,
// for the mip-mapped textured kind: levelBias minus the base-2 logarithm of the weighted mean
// distance, in source pixels, from the displaced vertex to its eight displaced neighbours (the
// diagonal ones weighted by 0.707106781187). An undisplaced mesh gets levelBias, a mesh stretched
// to twice its size levelBias - 1, one squeezed to half levelBias + 1; a vertex whose neighbours
// all land on it gets +infinity (the pyramid's last level). Neighbours past the source's border
// are mirrored onto the row or column inside it. Of params, flow, levelBias, amount and the flow
// and source sizes are read.
void CalcLineVertexLevels_Row(const ForwardWarpParams* params, float* levels, int32_t y,
                              int32_t first, int32_t last);
// The same for the vertices (x, i), i = first..last, of source column x.
void CalcLineVertexLevels_Column(const ForwardWarpParams* params, float* levels, int32_t x,
                                 int32_t first, int32_t last);

// The level of one vertex (x, y) with neighbour columns xL, xR and rows yU, yD, the flow looked up
// at (column * flowRatioX, row * flowRatioY). The row variant takes the three row lookups (fixed
// along a row line), the column variant the three column lookups; both give the same value.
float CalcVertexLevel_Row(const PLImage* flow, float levelBias, int32_t flowLastColumn,
                          int32_t flowLastRow, int32_t flowRowStep, float flowFactorX,
                          float flowFactorY, float flowRatioX, float flowRatioY, int32_t xL,
                          int32_t x, int32_t xR, float yU, float y, float yD, float lookupYU,
                          float lookupY, float lookupYD);
float CalcVertexLevel_Column(const PLImage* flow, float levelBias, int32_t flowLastColumn,
                             int32_t flowLastRow, int32_t flowRowStep, float flowFactorX,
                             float flowFactorY, float flowRatioX, float flowRatioY, int32_t xL,
                             int32_t x, int32_t xR, float yU, float y, float yD, float lookupXL,
                             float lookupX, float lookupXR);
