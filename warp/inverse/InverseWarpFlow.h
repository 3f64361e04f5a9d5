#pragma once
// What the inverse warp's row workers and its level image share: the clamped bilinear addressing
// of an image whose geometry is read once, and the displaced positions of grid points read from a
// flow field. Both compute, operation for operation, what SampleBilinearClamp computes (for
// positions at or above 0), four lanes at a time where SSE2 is available.
#include <climits>
#include <cstdint>

#include "image/core/PLImage.h"
#include "image/pixels/PixelSimd.h"
#include "image/pyramids/MipMap.h"

namespace invwarp {

struct ImageGrid {
  explicit ImageGrid(const PLImage& s)
      : origin(s.RawPixelAddress(0, 0)),
        step(s.bottomUp ? -int64_t(s.rowBytes) : int64_t(s.rowBytes)), pixel(s.bytesPerPixel),
        lastX(static_cast<float>(s.width - 1)), lastY(static_cast<float>(s.height - 1)),
        baseX(s.width - 2), baseY(s.height - 2) {}

  // Sample index and weight along one axis whose last sample is at last.
  static void Axis(float p, float last, int64_t base, int64_t* i, float* f) {
    if (p >= last) {
      *i = base;
      *f = 1.0f;
    } else {
      *i = static_cast<int64_t>(p);
      *f = p - static_cast<float>(*i);
    }
  }

  const uint8_t* Row(int64_t y) const { return origin + y * step; }

  // Top-left pixel of the blend at (x, y) and the two weights.
  const uint8_t* Corner(float x, float y, float* fx, float* fy) const {
    int64_t bx, by;
    Axis(x, lastX, baseX, &bx, fx);
    Axis(y, lastY, baseY, &by, fy);
    return Row(by) + bx * pixel;
  }

  const uint8_t* origin;
  int64_t step, pixel;
  float lastX, lastY;
  int64_t baseX, baseY;
};

#ifdef PL_HAVE_SSE2
// a + (b - a) × w on each lane, as the scalar blend computes it.
inline __m128 Lerp(__m128 a, __m128 b, __m128 w) {
  return _mm_add_ps(a, _mm_mul_ps(_mm_sub_ps(b, a), w));
}

// ImageGrid::Axis on four positions at or above 0 and below 2^31.
inline void Axis4(__m128 p, __m128 last, __m128i base, __m128i* i, __m128* f) {
  const __m128 clamp = _mm_cmpge_ps(p, last);
  const __m128i truncated = _mm_cvttps_epi32(p);
  *f = _mm_or_ps(_mm_and_ps(clamp, _mm_set1_ps(1.0f)),
                 _mm_andnot_ps(clamp, _mm_sub_ps(p, _mm_cvtepi32_ps(truncated))));
  *i = _mm_or_si128(_mm_and_si128(_mm_castps_si128(clamp), base),
                    _mm_andnot_si128(_mm_castps_si128(clamp), truncated));
}
#endif

// The blend of FlowPositions::Row eight points at a time for AVX2 processors, over the points
// first .. first + m - 1 of a row whose flow rows are top and bottom and whose weight is wy, m
// the largest multiple of 8 up to n; returns m. Only for points below 2^31.
int64_t FlowRowAVX2(const ImageGrid& flow, const float* top, const float* bottom, float wy,
                    float rx, float kx, float ky, float fy, int64_t first, int64_t n, float* sx,
                    float* sy);
// The same blend sixteen points at a time for AVX-512 processors, for a flow of the source's
// width (rx 1) alone: the points before the flow's last column, as many sixteens as there are
// from first on; returns the count done (0 for any other rx).
int64_t FlowRowAVX512(const ImageGrid& flow, const float* top, const float* bottom, float wy,
                      float rx, float kx, float ky, float fy, int64_t first, int64_t n, float* sx,
                      float* sy);
// Which of the points k < n (n <= 64) lie on a source whose last column and row are at w1 and
// h1 (bit k of *inside), and, when corners, their blend corners and weights by ImageGrid::Axis
// (baseX and baseY the grid's), eight points at a time for AVX2 processors: returns the count
// done, the largest multiple of 8 up to n. Points off the source get meaningless corners.
int64_t ClassifyAVX2(const float* sx, const float* sy, int64_t n, float w1, float h1, int32_t baseX,
                     int32_t baseY, bool corners, int32_t* cx, int32_t* cy, float* fx, float* fy,
                     uint64_t* inside);
// The mean neighbour distance of the level computation's interior pixels, eight at a time for
// AVX2 processors: x[r] and y[r] are the displaced positions of the rows above (r = 0), at (1)
// and below (2) a pixel; the spreads of pixels first .. m - 1 go to out + first, m the last
// multiple of 8 steps from first up to end; returns m. Each lane follows the four-lane form.
int64_t InteriorSpreadAVX2(const float* const x[3], const float* const y[3], int64_t first,
                           int64_t end, float* out);
// The same sixteen at a time for AVX-512 processors, m the last multiple of 16 steps from first.
int64_t InteriorSpreadAVX512(const float* const x[3], const float* const y[3], int64_t first,
                             int64_t end, float* out);
// Whether the AVX2 forms serve: the processor has them and no test holds them lower
// (PLKernelFamily::InverseWarp).
bool WideKernels();
// Whether the AVX-512 forms serve, on the same terms.
bool WidestKernels();

// Displaced positions (x + kx × vx, y + ky × vy) of grid points (x, y), the vector v read from a
// two-channel float flow at (x × rx, y × ry).
class FlowPositions {
public:
  FlowPositions(const PLImage& flow, float rx, float ry, float kx, float ky)
      : flow_(flow), rx_(rx), ry_(ry), kx_(kx), ky_(ky) {}

  // Points first .. first + n - 1 of grid row y into sx and sy.
  void Row(int64_t y, int64_t first, int64_t n, float* sx, float* sy) const {
    const float fy = static_cast<float>(y);
    int64_t row;
    float wy;
    ImageGrid::Axis(fy * ry_, flow_.lastY, flow_.baseY, &row, &wy);
    const float* top = reinterpret_cast<const float*>(flow_.Row(row));
    const float* bottom = reinterpret_cast<const float*>(flow_.Row(row + 1));
    int64_t k = 0;
#ifdef PL_HAVE_SSE2
    if (first + n <= INT32_MAX) {
      if (WideKernels()) {
        if (WidestKernels())
          k = FlowRowAVX512(flow_, top, bottom, wy, rx_, kx_, ky_, fy, first, n, sx, sy);
        k += FlowRowAVX2(flow_, top, bottom, wy, rx_, kx_, ky_, fy, first + k, n - k, sx + k,
                         sy + k);
      }
      const __m128 rx = _mm_set1_ps(rx_), lastX = _mm_set1_ps(flow_.lastX);
      const __m128i baseX = _mm_set1_epi32(static_cast<int32_t>(flow_.baseX));
      const __m128 weightY = _mm_set1_ps(wy);
      const __m128 kx = _mm_set1_ps(kx_), ky = _mm_set1_ps(ky_), y4 = _mm_set1_ps(fy);
      for (; k + 4 <= n; k += 4) {
        const __m128i column = _mm_add_epi32(_mm_set1_epi32(static_cast<int32_t>(first + k)),
                                             _mm_setr_epi32(0, 1, 2, 3));
        const __m128 x = _mm_cvtepi32_ps(column);
        __m128i i;
        __m128 f;
        Axis4(_mm_mul_ps(x, rx), lastX, baseX, &i, &f);
        alignas(16) int32_t index[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(index), i);
        // Rows (a.x, a.y, b.x, b.y) of the four points, turned into one vector per component.
        __m128 a0 = _mm_loadu_ps(top + 2 * int64_t(index[0]));
        __m128 a1 = _mm_loadu_ps(top + 2 * int64_t(index[1]));
        __m128 a2 = _mm_loadu_ps(top + 2 * int64_t(index[2]));
        __m128 a3 = _mm_loadu_ps(top + 2 * int64_t(index[3]));
        __m128 d0 = _mm_loadu_ps(bottom + 2 * int64_t(index[0]));
        __m128 d1 = _mm_loadu_ps(bottom + 2 * int64_t(index[1]));
        __m128 d2 = _mm_loadu_ps(bottom + 2 * int64_t(index[2]));
        __m128 d3 = _mm_loadu_ps(bottom + 2 * int64_t(index[3]));
        _MM_TRANSPOSE4_PS(a0, a1, a2, a3);
        _MM_TRANSPOSE4_PS(d0, d1, d2, d3);
        const __m128 vx = Lerp(Lerp(a0, a2, f), Lerp(d0, d2, f), weightY);
        const __m128 vy = Lerp(Lerp(a1, a3, f), Lerp(d1, d3, f), weightY);
        _mm_storeu_ps(sx + k, _mm_add_ps(_mm_mul_ps(vx, kx), x));
        _mm_storeu_ps(sy + k, _mm_add_ps(_mm_mul_ps(vy, ky), y4));
      }
    }
#endif
    for (; k < n; ++k) {
      const float x = static_cast<float>(first + k);
      int64_t i;
      float wx;
      ImageGrid::Axis(x * rx_, flow_.lastX, flow_.baseX, &i, &wx);
      const float* a = top + 2 * i;
      const float* d = bottom + 2 * i;
      float v[2];
      for (int c = 0; c < 2; ++c) {
        const float t = a[c] + (a[c + 2] - a[c]) * wx;
        const float b = d[c] + (d[c + 2] - d[c]) * wx;
        v[c] = t + (b - t) * wy;
      }
      sx[k] = v[0] * kx_ + x;
      sy[k] = v[1] * ky_ + fy;
    }
  }

private:
  ImageGrid flow_;
  float rx_, ry_, kx_, ky_;
};

// Displaced positions of one grid row, x and y apart.
struct PositionRow {
  float* x;
  float* y;
};

// The level image's rows (CalcDArray) one at a time down a band: the displaced positions (vectors
// as stored, neither amount nor the flow scale) of the rows above, at and below the row in a ring
// of three in scratch, ScratchFloats(level 0's width) floats that the maker alone uses.
class LevelRowMaker {
public:
  LevelRowMaker(const PLMipMap& mip, const PLImage& flow, float bias, float* scratch);
  static int64_t ScratchFloats(int64_t width) { return 6 * width; }
  // Before the band's first row.
  void Start(int64_t first);
  // Row y's levels into out (width floats), y = first, first + 1, ... in turn.
  void Next(int64_t y, float* out);
  // Row y's positions, from Next(y) until Next(y + 2).
  const PositionRow& Positions(int64_t y) const { return ring_[y % 3]; }

private:
  PositionRow& Slot(int64_t y) { return ring_[y % 3]; }
  void Fill(int64_t y) { positions_.Row(y, 0, W_, Slot(y).x, Slot(y).y); }
  float LevelOf(float spread) const;
  int64_t LevelsOf8(float* out, int64_t first, int64_t end) const;
  int64_t LevelsOf8Wide(float* out, int64_t first, int64_t end) const;

  int64_t W_, H_;
  float k_, top_, bias_;
  FlowPositions positions_;
  PositionRow ring_[3];
};

} // namespace invwarp
