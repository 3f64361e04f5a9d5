// Line fetchers, the flow vector sampler and the vertex positions of one mesh line.
#include "warp/mesh/MeshLines.h"

#include <cstring>
#include <type_traits>

#include "image/pixels/PixelSimd.h"
#include "warp/inverse/InverseWarpFlow.h"

namespace {

// One address by the addressing rule (warning included), then pointer steps: step bytes from one
// pixel of the line to the next.
template <class T>
void FetchLine(PLVec4* buffer, int64_t x, int64_t y, int32_t first, int32_t last,
               const PLImage* source, int64_t step) {
  // The address is formed before the empty check, so PixelAddress runs for an empty segment too.
  const uint8_t* p = source->PixelAddress(x, y);
  if (last < first) return;
  // The buffer is indexed by absolute coordinate: first = 10 writes from entry 10 on and leaves
  // 0..9 alone.
  PLVec4* out = buffer + first;
  // The count is taken in 64 bits, so the subtraction and the + 1 cannot overflow.
  for (int64_t n = static_cast<int64_t>(last) - first + 1; n > 0; --n, p += step, ++out) {
#ifdef PL_HAVE_SSE2
    // The four channels at once: every 8-bit and 16-bit value is exact in float.
    __m128 v;
    if constexpr (std::is_same_v<T, float>) {
      // An unaligned load, since nothing here guarantees that a pixel starts on a 16-byte
      // boundary; the bits pass through without conversion.
      v = _mm_loadu_ps(reinterpret_cast<const float*>(p));
    } else {
      const __m128i zero = _mm_setzero_si128();
      __m128i w;
      if constexpr (std::is_same_v<T, uint8_t>) {
        int32_t four;
        // Copies exactly one pixel, with no alignment demand and no read past the end of a row's
        // last pixel.
        std::memcpy(&four, p, 4);
        w = _mm_unpacklo_epi8(_mm_cvtsi32_si128(four), zero);
      } else {
        // Loads 8 bytes, exactly one 16-bit pixel; a full 16-byte load would reach into the next
        // one.
        w = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
      }
      // Interleaving with zero widens without sign, so 65535 stays 65535 instead of turning into
      // -1. 8-bit values have already been widened once to 16 bits and share this step.
      v = _mm_cvtepi32_ps(_mm_unpacklo_epi16(w, zero));
    }
    _mm_storeu_ps(out->v, v);
#else
    const T* q = reinterpret_cast<const T*>(p);
    for (int c = 0; c < 4; ++c) out->v[c] = static_cast<float>(q[c]);
#endif
  }
}

template <class T>
void FetchColumn(PLVec4* buffer, int32_t x, int32_t first, int32_t last, const PLImage* source) {
  // Starts at (x, first) and advances by the row step, which is negative when rows are stored in
  // reverse, so no orientation case is needed.
  FetchLine<T>(buffer, x, first, first, last, source, source->rowStep);
}

template <class T>
void FetchRow(PLVec4* buffer, int32_t y, int32_t first, int32_t last, const PLImage* source) {
  // The step is one four-channel pixel: 4, 8 or 16 bytes for the three channel types.
  FetchLine<T>(buffer, first, y, first, last, source, 4 * static_cast<int64_t>(sizeof(T)));
}

// v[i * stride], i < n, times mul, plus add when offset.
void ScaleCoordinates(float* v, int64_t stride, int64_t n, float mul, bool offset, float add) {
  // Shared by both loops: the scalar one resumes where the vector one stopped. With n = 10 and
  // stride 1, entries 0..7 go in two groups of four and 8..9 singly.
  int64_t i = 0;
#ifdef PL_HAVE_SSE2
  // Only split buffers have stride 1. In interleaved ones x and y alternate, so a group of four
  // would mix the two axes, and the scalar loop does all the work.
  if (stride == 1) {
    const __m128 m = _mm_set1_ps(mul), a = _mm_set1_ps(add);
    for (; i + 4 <= n; i += 4) {
      __m128 p = _mm_mul_ps(_mm_loadu_ps(v + i), m);
      if (offset) p = _mm_add_ps(p, a);
      _mm_storeu_ps(v + i, p);
    }
  }
#endif
  for (; i < n; ++i) {
    float& p = v[i * stride];
    // Without offset, add is left out altogether instead of being added as zero, matching the
    // vector loop.
    p = offset ? p * mul + add : p * mul;
  }
}

// v[i * stride], i < n, moved by 0.0001 in double precision.
void NudgeCoordinates(float* v, int64_t stride, int64_t n) {
  int64_t i = 0;
#ifdef PL_HAVE_SSE2
  if (stride == 1) {
    // The sum is formed in double and rounded to float once; a float constant would be rounded
    // beforehand and could give other bits.
    const __m128d nudge = _mm_set1_pd(0.0001);
    for (; i + 4 <= n; i += 4) {
      const __m128 p = _mm_loadu_ps(v + i);
      const __m128 low = _mm_cvtpd_ps(_mm_add_pd(_mm_cvtps_pd(p), nudge));
      // The conversion to double reads only the lower two lanes, so the upper pair is moved down
      // first and the halves are rejoined in the store.
      const __m128 high = _mm_cvtpd_ps(_mm_add_pd(_mm_cvtps_pd(_mm_movehl_ps(p, p)), nudge));
      _mm_storeu_ps(v + i, _mm_movelh_ps(low, high));
    }
  }
#endif
  for (; i < n; ++i) {
    float& p = v[i * stride];
    p = static_cast<float>(static_cast<double>(p) + 0.0001);
  }
}

// The position rule shared by both line kinds, into xs[i * stride] and ys[i * stride]. (c, r)
// are the source column and row of vertex i; kRowLine for a row line, whose fixed coordinate is r.
template <bool kRowLine>
void LinePositions(const ForwardWarpParams* params, float* xs, float* ys, int64_t stride,
                   int32_t line, int32_t first, int32_t last, const PLImage* flow,
                   const PLImage* source, float workingScaleX, float workingScaleY,
                   float flowRatioX, float flowRatioY, float flowFactorX, float flowFactorY,
                   float subPixelOffsetX, float subPixelOffsetY) {
  if (last < first) return;
  const int64_t n = static_cast<int64_t>(last) - first + 1;
  // From here on x0 and y0 are indexed from 0, while xs and ys keep absolute indices; the nudge at
  // the end goes back to the absolute ones.
  float* const x0 = xs + first * stride;
  float* const y0 = ys + first * stride;
  const float fixed = static_cast<float>(line);
  // Along a row the lookups share their flow rows: four vertices at a time. That reader takes
  // the two-channel float flow of two pixels or more each way that the warp's entry insists on.
  const bool sharedRows = flow->lastColumn >= 1 && flow->lastRow >= 1 &&
                          flow->pixelType == kPLPixelFloat && flow->bytesPerPixel == 8;
  // Columns, interleaved buffers and flows that the fast reader cannot take use the general loop
  // below, which samples one vertex at a time.
  if (kRowLine && stride == 1 && sharedRows) {
    invwarp::FlowPositions(*flow, flowRatioX, flowRatioY, flowFactorX, flowFactorY)
        .Row(line, first, n, x0, y0);
  } else {
    const int32_t fx = static_cast<int32_t>(flow->lastColumn);
    const int32_t fy = static_cast<int32_t>(flow->lastRow);
    // The coordinate across the line is the same for every vertex, so its lookup is formed once.
    const float fixedLookup = fixed * (kRowLine ? flowRatioY : flowRatioX);
    for (int64_t k = 0; k < n; ++k) {
      const float along = static_cast<float>(first + k);
      const float c = kRowLine ? along : fixed;
      const float r = kRowLine ? fixed : along;
      const float lookupX = kRowLine ? along * flowRatioX : fixedLookup;
      const float lookupY = kRowLine ? fixedLookup : along * flowRatioY;
      float v[2];
      SampleVectorBilinear(flow, fx, fy, flow->rowStep, lookupX, lookupY, v);
      // The vertex starts at its source position and moves by the flow vector scaled into source
      // pixels; scaling to working pixels comes afterwards, in one pass over the line.
      x0[k * stride] = c + v[0] * flowFactorX;
      y0[k * stride] = r + v[1] * flowFactorY;
    }
  }
  if (params->atFactorSize == 1) {
    if (workingScaleX != 1.0f) {
      ScaleCoordinates(x0, stride, n, workingScaleX, false, 0.0f);
      ScaleCoordinates(y0, stride, n, workingScaleY, false, 0.0f);
    }
  } else {
    const float f = static_cast<float>(params->factor);
    // Stretches the mesh to reach into the last pixel's subsamples: with factor 2, k is 0.5, and a
    // last column of 99 gives the scale 99.5 / 99, so vertex 99 lands on 99.5 before the pass's
    // offset is added.
    const float k = (f - 1.0f) / f;
    const float lastX = static_cast<float>(source->lastColumn);
    const float lastY = static_cast<float>(source->lastRow);
    ScaleCoordinates(x0, stride, n, (lastX + k) / lastX, true, subPixelOffsetX);
    ScaleCoordinates(y0, stride, n, (lastY + k) / lastY, true, subPixelOffsetY);
  }
  if (line == 0) return;
  // Entry 0 of any other line lies on the crossing border and is skipped as well: first = 0, last
  // = 5 nudges entries 1..5.
  const int32_t from = first > 1 ? first : 1;
  // Reached when the segment holds only entry 0, where nothing is left to move.
  if (from > last) return;
  NudgeCoordinates(xs + from * stride, stride, static_cast<int64_t>(last) - from + 1);
  NudgeCoordinates(ys + from * stride, stride, static_cast<int64_t>(last) - from + 1);
}

} // namespace

// These six wrappers only fix the channel type, which selects both the widening in FetchLine and,
// for rows, the pixel step.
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

float* SampleVectorBilinear(const PLImage* flow, int32_t xLimit, int32_t yLimit, int32_t rowStep,
                            float x, float y, float* out) {
  int32_t ix, iy;
  float tx, ty;
  // The base index stays at least one below the limit when the axis has two samples or more, so
  // the neighbour read below exists. With limit 9, x = 7.25 gives base 7 and weight 0.25, while x
  // = 9 gives base 8 and weight 1.
  meshwarp::LookupAxis(x, xLimit, &ix, &tx);
  meshwarp::LookupAxis(y, yLimit, &iy, &ty);
  const uint8_t* p = flow->PixelAddress(ix, iy);
  // A flow one pixel wide or high (which the warp's entry refuses) is read at its only column
  // or row rather than beside it.
  const int64_t right = xLimit > 0 ? flow->bytesPerPixel : 0;
  // The signed row step leads to the next logical row in either orientation.
  const int64_t down = yLimit > 0 ? rowStep : 0;
  // Corner order is upper left, upper right, lower left, lower right, and only the two flow
  // channels are blended.
  const PLVec4 s = plsample::Blend<float, 2>(p, p + right, p + down, p + down + right, tx, ty);
  out[0] = s.v[0];
  out[1] = s.v[1];
  return out;
}

void CalcLineVertexPositions_Row(const ForwardWarpParams* params, float* positions, int32_t y,
                                 int32_t first, int32_t last, const PLImage* flow,
                                 const PLImage* source, float workingScaleX, float workingScaleY,
                                 float flowRatioX, float flowRatioY, float flowFactorX,
                                 float flowFactorY, float subPixelOffsetX, float subPixelOffsetY) {
  // Interleaved layout: the y pointer starts one float later and both advance by 2, so vertex 3
  // fills floats 6 and 7.
  LinePositions<true>(params, positions, positions + 1, 2, y, first, last, flow, source,
                      workingScaleX, workingScaleY, flowRatioX, flowRatioY, flowFactorX,
                      flowFactorY, subPixelOffsetX, subPixelOffsetY);
}

void CalcLineVertexPositions_Column(const ForwardWarpParams* params, float* positions, int32_t x,
                                    int32_t first, int32_t last, const PLImage* flow,
                                    const PLImage* source, float workingScaleX, float workingScaleY,
                                    float flowRatioX, float flowRatioY, float flowFactorX,
                                    float flowFactorY, float subPixelOffsetX,
                                    float subPixelOffsetY) {
  // As for rows, with line now meaning the column and first..last the rows along it.
  LinePositions<false>(params, positions, positions + 1, 2, x, first, last, flow, source,
                       workingScaleX, workingScaleY, flowRatioX, flowRatioY, flowFactorX,
                       flowFactorY, subPixelOffsetX, subPixelOffsetY);
}

// Both instances share one signature, so the line kind is chosen once, outside the loops. Stride 1
// opens the vector paths, and on row lines the shared-row flow reader; xs and ys must be separate
// buffers, each reaching entry last.
void CalcLineVertexPositionsSplit(const ForwardWarpParams* params, bool rowLine, float* xs,
                                  float* ys, int32_t line, int32_t first, int32_t last,
                                  const PLImage* flow, const PLImage* source, float workingScaleX,
                                  float workingScaleY, float flowRatioX, float flowRatioY,
                                  float flowFactorX, float flowFactorY, float subPixelOffsetX,
                                  float subPixelOffsetY) {
  (rowLine ? LinePositions<true>
           : LinePositions<false>)(params, xs, ys, 1, line, first, last, flow, source,
                                   workingScaleX, workingScaleY, flowRatioX, flowRatioY,
                                   flowFactorX, flowFactorY, subPixelOffsetX, subPixelOffsetY);
}
