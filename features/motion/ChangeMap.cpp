// The change map of the global constraint estimator, the window dissimilarity it is made of, and
// the bilinear sampler of float images.
#include <algorithm>
#include <cmath>
#include <memory>

#include "features/motion/GlobalConstraintEstimator.h"
#include "features/planes/Luminance.h"
#include "features/projection/ProjectiveWarp.h"
#include "image/core/ThreadPool.h"
#include "image/filtering/Resize.h"

namespace {

constexpr int32_t kWindowRadius = 10;

// A QVMemTryAlloc block freed on every path.
struct BlockFree {
  void operator()(void* p) const { QVMemFree(p); }
};
template <class T> using Block = std::unique_ptr<T[], BlockFree>;
template <class T> Block<T> TryBlock(int64_t count) {
  return Block<T>(static_cast<T*>(QVMemTryAlloc(static_cast<uint64_t>(count) * sizeof(T))));
}

// windowDissimilarity over a w x h window whose rows lie stride samples apart in a and b.
float Dissimilarity(const float* a, const float* b, int64_t stride, int32_t w, int32_t h) {
  const float n = static_cast<float>(w) * static_cast<float>(h);
  float sumA = 0.0f, sumB = 0.0f;
  for (int32_t y = 0; y < h; ++y) {
    const float* ra = a + y * stride;
    const float* rb = b + y * stride;
    for (int32_t x = 0; x < w; ++x) {
      sumA += ra[x];
      sumB += rb[x];
    }
  }
  const float mA = sumA / n, mB = sumB / n;
  float sAA = 0.0f, sBB = 0.0f, sAB = 0.0f;
  for (int32_t y = 0; y < h; ++y) {
    const float* ra = a + y * stride;
    const float* rb = b + y * stride;
    for (int32_t x = 0; x < w; ++x) {
      const float da = ra[x] - mA, db = rb[x] - mB;
      sAA += da * da;
      sBB += db * db;
      sAB += da * db;
    }
  }
  const float vA = sAA / n, vB = sBB / n, cov = sAB / n;
  const float product = vA * vB;
  const float rho = product != 0.0f ? cov / std::sqrt(product) : 1.0f;
  const float h1 = std::min(1.0f - std::fabs(rho) * rho, 1.0f);
  return h1 * std::max(vA, vB);
}

// One per thread: the luminance of both images, the window radius, the dissimilarity plane
// (shared; each thread writes its own rows) and the largest value this thread wrote.
struct computeSimilarityInfo : QVMem {
  const QV_FloatImage* first = nullptr;
  const QV_FloatImage* second = nullptr;
  int32_t radius = kWindowRadius;
  float* map = nullptr;
  float maximum = -10000.0f;
};

void SimilarityRows(int32_t thread, bool, int32_t firstRow, int32_t lastRow,
                    computeSimilarityInfo* records) {
  computeSimilarityInfo& r = records[thread];
  const int32_t w = r.first->width, h = r.first->height, rad = r.radius;
  for (int32_t y = firstRow; y <= lastRow; ++y) {
    // The window is the part of the square about the pixel that lies inside the images.
    const int32_t y0 = std::max(y - rad, 0), y1 = std::min(y + rad, h - 1);
    float* out = r.map + static_cast<int64_t>(y) * w;
    for (int32_t x = 0; x < w; ++x) {
      const int32_t x0 = std::max(x - rad, 0), x1 = std::min(x + rad, w - 1);
      const int64_t at = static_cast<int64_t>(y0) * w + x0;
      const float d =
          Dissimilarity(r.first->data + at, r.second->data + at, w, x1 - x0 + 1, y1 - y0 + 1);
      out[x] = d;
      r.maximum = std::max(r.maximum, d);
    }
  }
}

inline uint8_t MapByte(float v) {
  if (!(v > 0.0f)) return 0;
  return static_cast<uint8_t>(static_cast<int32_t>(std::min(v, 255.0f)));
}

// The weights of the level resized to the images' W x H (F) and moved by the transform (G),
// and the pixels that the transform (P) and its inverse (Q) keep inside the images, from an
// all-set plane (K). Every plane's row y is the images' logical row y. 0, or the code of the
// failed resize or warp.
int32_t WarpWeightsAndCover(const FloatLevel& level, const Transform3x3& transform,
                            const Transform3x3& inverse, int32_t W, int32_t H, float* F, float* G,
                            uint8_t* K, uint8_t* P, uint8_t* Q) {
  std::fill(K, K + static_cast<int64_t>(W) * H, uint8_t(255));
  PLImage weightImage(level.data, level.width, level.height, 1, kPLPixelFloat, 0);
  PLImage fImage(F, W, H, 1, kPLPixelFloat, 0), gImage(G, W, H, 1, kPLPixelFloat, 0);
  PLImage kImage(K, W, H, 1, kPLPixel8, 0), pImage(P, W, H, 1, kPLPixel8, 0),
      qImage(Q, W, H, 1, kPLPixel8, 0);
  int32_t code = PLResize(weightImage, fImage, 1, 1.0f);
  if (code == 0) code = PLWarpPerspective(&fImage, &gImage, transform, 1, 1.0f, true);
  if (code == 0) code = PLWarpPerspective(&kImage, &pImage, transform, 0, 1.0f, true);
  if (code == 0) code = PLWarpPerspective(&kImage, &qImage, inverse, 0, 1.0f, true);
  return code;
}

// The dissimilarity of the window about every pixel of the two luminance planes into map (rows
// split over the pool); returns the largest value written.
float DissimilarityPlane(const QV_FloatImage& first, const QV_FloatImage& second, float* map) {
  const int32_t threads = ThreadCountForRows(first.height);
  computeSimilarityInfo* records = new computeSimilarityInfo[threads];
  std::unique_ptr<computeSimilarityInfo[]> recordsOwner(records);
  for (int32_t t = 0; t < threads; ++t) {
    records[t].first = &first;
    records[t].second = &second;
    records[t].map = map;
  }
  ParallelForRows(threads, first.height, &SimilarityRows, records);
  float m = -10000.0f;
  for (int32_t t = 0; t < threads; ++t) m = std::max(m, records[t].maximum);
  return m;
}

// The map bytes, bottom row first: the dissimilarity D scaled by s where the warped weights G
// (held to [0, 1]) leave it untrusted, 0 where a pixel moved either way (P, Q) leaves the images.
void ComposeMap(uint8_t* map, const float* D, const float* G, const uint8_t* P, const uint8_t* Q,
                int32_t W, int32_t H, float s) {
  forRowBands(H, [&](int32_t firstRow, int32_t lastRow) {
    for (int32_t y = firstRow; y <= lastRow; ++y) {
      const int64_t row = static_cast<int64_t>(y) * W;
      uint8_t* out = map + static_cast<int64_t>(H - 1 - y) * W;
      for (int32_t x = 0; x < W; ++x) {
        const float w = std::clamp(G[row + x], 0.0f, 1.0f);
        const float v = D[row + x] * 255.0f * s * (1.0f - w);
        out[x] = (P[row + x] != 0 && Q[row + x] != 0) ? MapByte(v) : 0;
      }
    }
  });
}

// Smoothing: the map sampled down to half size (into S, W / 2 x H / 2 floats), then bilinearly
// back up; the pixels whose samples would reach past the half-size map's last row or column
// become 0.
void SmoothMap(uint8_t* map, float* S, int32_t W, int32_t H) {
  const int32_t halfW = W / 2, halfH = H / 2;
  if (halfW > 0 && halfH > 0) {
    const float rowRatio = static_cast<float>(H) / static_cast<float>(halfH);
    const float colRatio = static_cast<float>(W) / static_cast<float>(halfW);
    for (int32_t i = 0; i < halfH; ++i) {
      const int32_t sy = std::min(static_cast<int32_t>(static_cast<float>(i) * rowRatio), H - 1);
      for (int32_t j = 0; j < halfW; ++j) {
        const int32_t sx = std::min(static_cast<int32_t>(static_cast<float>(j) * colRatio), W - 1);
        S[static_cast<int64_t>(i) * halfW + j] = map[static_cast<int64_t>(sy) * W + sx];
      }
    }
  }
  forRowBands(H, [&](int32_t firstRow, int32_t lastRow) {
    for (int32_t y = firstRow; y <= lastRow; ++y) {
      uint8_t* out = map + static_cast<int64_t>(y) * W;
      const float Y = static_cast<float>(y) * static_cast<float>(halfH) / static_cast<float>(H);
      const int32_t C = static_cast<int32_t>(Y);
      const float fy = Y - static_cast<float>(C);
      for (int32_t x = 0; x < W; ++x) {
        const float X = static_cast<float>(x) * static_cast<float>(halfW) / static_cast<float>(W);
        const int32_t Gc = static_cast<int32_t>(X);
        const float fx = X - static_cast<float>(Gc);
        if (Gc > halfW - 2 || C > halfH - 2) {
          out[x] = 0;
          continue;
        }
        const float* s0 = S + static_cast<int64_t>(C) * halfW + Gc;
        const float* s1 = s0 + halfW;
        const float v = (1.0f - fy) * (1.0f - fx) * s0[0] + (1.0f - fy) * fx * s0[1] +
                        fy * (1.0f - fx) * s1[0] + fy * fx * s1[1];
        out[x] = static_cast<uint8_t>(static_cast<int32_t>(v));
      }
    }
  });
}

} // namespace

float windowDissimilarity(const QV_FloatImage& A, const QV_FloatImage& B) {
  if (!A.data || !B.data || A.width <= 0 || A.height <= 0 || A.width != B.width ||
      A.height != B.height)
    PLThrow(kPLErrInvalid);
  return Dissimilarity(A.data, B.data, A.width, A.width, A.height);
}

float sampleBilinear(const QV_FloatImage& image, float x, float y) {
  // trunc(x) in 0 .. width - 2 is x in (-1, width - 1); NaN fails both tests.
  if (!image.data || image.width < 2 || image.height < 2 || !(x > -1.0f && y > -1.0f) ||
      !(static_cast<double>(x) < image.width - 1.0 && static_cast<double>(y) < image.height - 1.0))
    return 0.0f;
  return sampleBilinearInside(image, x, y);
}

uint8_t* QV_GlobalConstraintEstimator::changeMap(int32_t* width, int32_t* height, PLImage* first,
                                                 PLImage* second, const Transform3x3& transform) {
  if (!width || !height || !first || !second || first->width <= 0 || first->height <= 0 ||
      first->width != second->width || first->height != second->height ||
      first->width > INT32_MAX || first->height > INT32_MAX)
    PLThrow(kPLErrInvalid);
  if (mapLevel_ < 0 || !weightsAllocated || !weights[mapLevel_].data) return nullptr;
  const int32_t W = static_cast<int32_t>(first->width), H = static_cast<int32_t>(first->height);
  const int64_t n = static_cast<int64_t>(W) * H;
  Transform3x3 inverse;
  if (transform.inverseInto(inverse) == 0.0) PLThrow(kPLErrInvalid);

  // Both images' luminance once: the windows are read from it in place.
  QV_FloatImage lumA, lumB;
  try {
    convertToLuminancePlain(*first, lumA);
    convertToLuminancePlain(*second, lumB);
  } catch (PLErr e) {
    if (e == kPLErrMemory) return nullptr;
    throw;
  }

  Block<float> D = TryBlock<float>(n), F = TryBlock<float>(n), G = TryBlock<float>(n);
  Block<uint8_t> K = TryBlock<uint8_t>(n), P = TryBlock<uint8_t>(n), Q = TryBlock<uint8_t>(n);
  QVMemFree(changeMapBytes);
  changeMapBytes = static_cast<uint8_t*>(QVMemTryAlloc(static_cast<uint64_t>(n)));
  if (!D || !F || !G || !K || !P || !Q || !changeMapBytes) {
    QVMemFree(changeMapBytes);
    changeMapBytes = nullptr;
    return nullptr;
  }
  if (const int32_t code = WarpWeightsAndCover(weights[mapLevel_], transform, inverse, W, H,
                                               F.get(), G.get(), K.get(), P.get(), Q.get())) {
    QVMemFree(changeMapBytes);
    changeMapBytes = nullptr;
    if (code == kPLErrMemory) return nullptr;
    PLThrow(code);
  }

  const float m = DissimilarityPlane(lumA, lumB, D.get());
  const float s = m != 0.0f ? 5.0f / m : 1.0f;
  uint8_t* map = changeMapBytes;
  ComposeMap(map, D.get(), G.get(), P.get(), Q.get(), W, H, s);
  // The half-size map takes D's storage.
  SmoothMap(map, D.get(), W, H);
  *width = W;
  *height = H;
  return map;
}
