// Line fetchers, the flow vector sampler and the vertex positions of one mesh line.
#include "warp/MeshLines.h"

namespace {

// One address by the addressing rule (warning included), then pointer steps: step bytes from one
// pixel of the line to the next.
template <class T>
void FetchLine(PLVec4* buffer, int64_t x, int64_t y, int32_t first, int32_t last,
               const PLImage* source, int64_t step) {
  // The address is asked for before the empty test, so an empty range still goes through
  // PixelAddress and its warning.
  const uint8_t* p = source->PixelAddress(x, y);
  if (last < first) return;
  // The buffer is indexed by position along the line, not from the start of the range: first = 3,
  // last = 5 fills entries 3, 4 and 5 and leaves the others as they were.
  PLVec4* out = buffer + first;
  for (int64_t n = static_cast<int64_t>(last) - first + 1; n > 0; --n, p += step, ++out) {
    const T* q = reinterpret_cast<const T*>(p);
    // Values keep the range of their type, so an 8-bit 255 becomes 255.0f. Four channels are read
    // whatever the image holds, so the source must have four.
    for (int c = 0; c < 4; ++c) out->v[c] = static_cast<float>(q[c]);
  }
}

template <class T>
void FetchColumn(PLVec4* buffer, int32_t x, int32_t first, int32_t last, const PLImage* source) {
  // The range runs over rows here, so first is also the y of the starting address.
  FetchLine<T>(buffer, x, first, first, last, source, source->rowStep);
}

template <class T>
void FetchRow(PLVec4* buffer, int32_t y, int32_t first, int32_t last, const PLImage* source) {
  // Pixels of a row must lie packed: the step is 4 bytes for uint8_t, 8 for uint16_t and 16 for
  // float.
  FetchLine<T>(buffer, first, y, first, last, source, 4 * static_cast<int64_t>(sizeof(T)));
}

// The position rule shared by both line kinds. (c, r) are the source column and row of vertex i;
// rows = true for a row line, whose fixed coordinate is r.
template <bool kRowLine>
void LinePositions(const ForwardWarpParams* params, float* positions, int32_t line, int32_t first,
                   int32_t last, const PLImage* flow, const PLImage* source, float workingScaleX,
                   float workingScaleY, float flowRatioX, float flowRatioY, float flowFactorX,
                   float flowFactorY, float subPixelOffsetX, float subPixelOffsetY) {
  if (last < first) return;
  const int32_t fx = static_cast<int32_t>(flow->lastColumn);
  const int32_t fy = static_cast<int32_t>(flow->lastRow);
  const float fixed = static_cast<float>(line);
  const float fixedLookup = fixed * (kRowLine ? flowRatioY : flowRatioX);
  const bool singlePass = params->atFactorSize == 1;
  // The X scale decides for both axes, so a caller passing 1 for X must pass 1 for Y too.
  const bool unscaled = workingScaleX == 1.0f;
  float stretchX = 1.0f, stretchY = 1.0f;
  // Sub-pixel passes shift the mesh by up to -(n - 1) / n, so it is first stretched by that much
  // to still reach the last pixel. With factor 2 and a last column of 99, vertex 99 goes to 99.5,
  // and the pass offset by -0.5 brings it back to 99. The last column and row must not be 0, since
  // both are divisors.
  if (!singlePass) {
    const float n = static_cast<float>(params->factor);
    const float k = (n - 1.0f) / n;
    const float lastX = static_cast<float>(source->lastColumn);
    const float lastY = static_cast<float>(source->lastRow);
    stretchX = (lastX + k) / lastX;
    stretchY = (lastY + k) / lastY;
  }
  for (int32_t i = first; i <= last; ++i) {
    const float along = static_cast<float>(i);
    const float c = kRowLine ? along : fixed;
    const float r = kRowLine ? fixed : along;
    const float lookupX = kRowLine ? along * flowRatioX : fixedLookup;
    const float lookupY = kRowLine ? fixedLookup : along * flowRatioY;
    float v[2];
    // The ratios take the vertex from source to flow coordinates; the vector read there is scaled
    // by the flow factors before it is added to the source position.
    SampleVectorBilinear(flow, fx, fy, flow->rowStep, lookupX, lookupY, v);
    float px = c + v[0] * flowFactorX;
    float py = r + v[1] * flowFactorY;
    if (singlePass) {
      if (!unscaled) {
        px = px * workingScaleX;
        py = py * workingScaleY;
      }
    } else {
      // The offset is added after the stretch, so it stays an exact shift in destination pixels.
      px = px * stretchX + subPixelOffsetX;
      py = py * stretchY + subPixelOffsetY;
    }
    // Positions are x, y pairs indexed by vertex number; the index is widened before doubling so
    // that it cannot overflow 32 bits.
    positions[2 * static_cast<int64_t>(i)] = px;
    positions[2 * static_cast<int64_t>(i) + 1] = py;
  }
  if (line == 0) return;
  for (int32_t i = first > 1 ? first : 1; i <= last; ++i) {
    float* p = positions + 2 * static_cast<int64_t>(i);
    // The sum is made in double and rounded to float once; a float constant could round
    // differently.
    p[0] = static_cast<float>(static_cast<double>(p[0]) + 0.0001);
    p[1] = static_cast<float>(static_cast<double>(p[1]) + 0.0001);
  }
}

} // namespace

// The element type is fixed by the entry chosen and not checked against the image, so the caller
// must pick the one matching the source's pixel type.
void FetchLineColors_Column_U8(PLVec4* b, int32_t x, int32_t f, int32_t l, const PLImage* s) {
  FetchColumn<uint8_t>(b, x, f, l, s);
}
void FetchLineColors_Column_U16(PLVec4* b, int32_t x, int32_t f, int32_t l, const PLImage* s) {
  FetchColumn<uint16_t>(b, x, f, l, s);
}
void FetchLineColors_Column_F32(PLVec4* b, int32_t x, int32_t f, int32_t l, const PLImage* s) {
  FetchColumn<float>(b, x, f, l, s);
}
void FetchLineColors_Row_U8(PLVec4* b, int32_t y, int32_t f, int32_t l, const PLImage* s) {
  FetchRow<uint8_t>(b, y, f, l, s);
}
void FetchLineColors_Row_U16(PLVec4* b, int32_t y, int32_t f, int32_t l, const PLImage* s) {
  FetchRow<uint16_t>(b, y, f, l, s);
}
void FetchLineColors_Row_F32(PLVec4* b, int32_t y, int32_t f, int32_t l, const PLImage* s) {
  FetchRow<float>(b, y, f, l, s);
}

// Blends the four flow vectors around (x, y) into out[0] and out[1] and returns out. The limits
// are the flow's last column and row.
float* SampleVectorBilinear(const PLImage* flow, int32_t xLimit, int32_t yLimit, int32_t rowStep,
                            float x, float y, float* out) {
  int32_t ix, iy;
  float tx, ty;
  meshwarp::LookupAxis(x, xLimit, &ix, &tx);
  meshwarp::LookupAxis(y, yLimit, &iy, &ty);
  const uint8_t* p = flow->PixelAddress(ix, iy);
  // A flow one pixel wide or high (which the warp's entry refuses) is read at its only column
  // or row rather than beside it.
  const int64_t right = xLimit > 0 ? flow->bytesPerPixel : 0;
  const int64_t down = yLimit > 0 ? rowStep : 0;
  // The neighbours are read without a further bounds test, so with a limit above 0 the index from
  // LookupAxis must stay below it. With a limit of 0 both neighbours are the same pixel and the
  // weight on that axis changes nothing.
  const PLVec4 s = plsample::Blend<float, 2>(p, p + right, p + down, p + down + right, tx, ty);
  out[0] = s.v[0];
  out[1] = s.v[1];
  return out;
}

// The line number is the fixed source row, and first to last are columns.
void CalcLineVertexPositions_Row(const ForwardWarpParams* params, float* positions, int32_t y,
                                 int32_t first, int32_t last, const PLImage* flow,
                                 const PLImage* source, float workingScaleX, float workingScaleY,
                                 float flowRatioX, float flowRatioY, float flowFactorX,
                                 float flowFactorY, float subPixelOffsetX, float subPixelOffsetY) {
  LinePositions<true>(params, positions, y, first, last, flow, source, workingScaleX, workingScaleY,
                      flowRatioX, flowRatioY, flowFactorX, flowFactorY, subPixelOffsetX,
                      subPixelOffsetY);
}

// The line number is the fixed source column, and first to last are rows; the pairs are still
// stored x first.
void CalcLineVertexPositions_Column(const ForwardWarpParams* params, float* positions, int32_t x,
                                    int32_t first, int32_t last, const PLImage* flow,
                                    const PLImage* source, float workingScaleX, float workingScaleY,
                                    float flowRatioX, float flowRatioY, float flowFactorX,
                                    float flowFactorY, float subPixelOffsetX,
                                    float subPixelOffsetY) {
  LinePositions<false>(params, positions, x, first, last, flow, source, workingScaleX,
                       workingScaleY, flowRatioX, flowRatioY, flowFactorX, flowFactorY,
                       subPixelOffsetX, subPixelOffsetY);
}
