// Estimating the colour matrix from image statistics, and the estimation entry. Shared rules:
// ColourCorrection.h.
//
// The statistics are taken in a decorrelated space derived from the LMS cone space, where the
// channels of natural images are close to independent, so that matching each channel's mean and
// deviation on its own moves colours without crossing them.
#include <cmath>
#include <cstring>

#include "ColourCorrection.h"
#include "ColourRows.h"
#include "colour/FeatureColourEstimate.h"
#include "image/pixels/PixelSimd.h"

using namespace plpix;
using namespace plcolour;

namespace {

// RGB to LMS, LMS to decorrelated, and the stored inverses (not inverted at run time).
constexpr float kRGBToLMS[16] = {0.3811f, 0.5784f, 0.0402f, 0, 0.1967f, 0.7244f, 0.0782f, 0,
                                 0.0241f, 0.1288f, 0.8444f, 0, 0,       0,       0,       1};
constexpr float kLMSToDecorrelated[16] = {
    0.57735f,  0.57735f,   0.57735f, 0, 0.408248f, 0.408248f, -0.816497f, 0,
    0.707107f, -0.707107f, 0,        0, 0,         0,         0,          1};
constexpr float kLMSToRGB[16] = {4.4679f, -3.5873f, 0.1193f, 0, -1.2186f, 2.3809f, -0.1624f, 0,
                                 0.0497f, -0.2439f, 1.2045f, 0, 0,        0,       0,        1};
constexpr float kDecorrelatedToLMS[16] = {
    0.57735f, 0.408248f,  0.707107f, 0, 0.57735f, 0.408248f, -0.707107f, 0,
    0.57735f, -0.816497f, 0,         0, 0,        0,         0,          1};
constexpr float kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
constexpr float kInv255 = 0.003921569f;

// The per-call constants of reading a pixel: 1 / max, and for the second phase the half-way
// correction on stored values.
struct PixelReader {
  float r, max;
  float c[3][3] = {}, t[3] = {};
  PixelReader(float maxValue, const float* m, const float* d) : r(1.0f / maxValue), max(maxValue) {
    if (!m) return;
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j)
        c[i][j] = i == j ? 0.5f * (m[4 * i + j] + 1.0f) : 0.5f * m[4 * i + j];
      t[i] = 0.5f * (m[4 * i + 3] + d[i]) * maxValue;
    }
  }
};

// The steps on one pixel, its channels in four lanes (the alpha lane carries no meaning), each
// lane computed in the order of the scalar formulas:
//   read: x = v / max (first phase); x = clamp(c v + t, 0, max) / max (second phase, NaN to max)
//   bins: trunc(x 255) in [0, 255], a NaN in bin 0
//   decorrelate: D = C x, x first clamped to [0, 1] in the first phase (NaN to 1)
// Sums add D (or its squared distance from the mean) per lane in double precision.
#ifdef PL_HAVE_SSE2
class PixelSteps {
public:
  using Colour = __m128;
  PixelSteps(const PixelReader& reader, const float* C)
      : r_(_mm_set1_ps(reader.r)), max_(_mm_set1_ps(reader.max)),
        t_(_mm_setr_ps(reader.t[0], reader.t[1], reader.t[2], 0.0f)) {
    for (int j = 0; j < 3; ++j) {
      col_[j] = _mm_setr_ps(reader.c[0][j], reader.c[1][j], reader.c[2][j], 0.0f);
      dcol_[j] = _mm_setr_ps(C[j], C[4 + j], C[8 + j], 0.0f);
    }
  }
  template <class T, bool kSecond> Colour Read(const T* p) const {
    const __m128 v = plsimd::Load4(p);
    if constexpr (!kSecond) return _mm_mul_ps(v, r_);
    return _mm_mul_ps(Clamp(_mm_add_ps(Combine(col_, v), t_), max_), r_);
  }
  template <bool kSecond> Colour Decorrelate(Colour x) const {
    return Combine(dcol_, kSecond ? x : Clamp(x, _mm_set1_ps(1.0f)));
  }
  static void Bins(Colour x, int32_t* bins) {
    // max(b, 0) gives 0 for a NaN.
    const __m128 top = _mm_set1_ps(255.0f);
    const __m128 b = _mm_min_ps(_mm_max_ps(_mm_mul_ps(x, top), _mm_setzero_ps()), top);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(bins), _mm_cvttps_epi32(b));
  }

  struct Sums {
    __m128d rg = _mm_setzero_pd(), b = _mm_setzero_pd();
    void Add(Colour D) {
      rg = _mm_add_pd(rg, _mm_cvtps_pd(D));
      b = _mm_add_pd(b, _mm_cvtps_pd(_mm_movehl_ps(D, D)));
    }
    void AddSquare(Colour D, const float* mean) {
      const __m128d drg = _mm_sub_pd(_mm_cvtps_pd(D), _mm_setr_pd(mean[0], mean[1]));
      const __m128d db = _mm_sub_pd(_mm_cvtps_pd(_mm_movehl_ps(D, D)), _mm_set1_pd(mean[2]));
      rg = _mm_add_pd(rg, _mm_mul_pd(drg, drg));
      b = _mm_add_pd(b, _mm_mul_pd(db, db));
    }
    void Store(double* out) const {
      _mm_storeu_pd(out, rg);
      out[2] = _mm_cvtsd_f64(b);
    }
  };

private:
  // min(v, hi) gives hi for a NaN; the max then keeps it.
  static __m128 Clamp(__m128 v, __m128 hi) {
    return _mm_max_ps(_mm_min_ps(v, hi), _mm_setzero_ps());
  }
  static __m128 Combine(const __m128* cols, __m128 v) {
    __m128 y = _mm_mul_ps(cols[0], _mm_shuffle_ps(v, v, 0x00));
    y = _mm_add_ps(y, _mm_mul_ps(cols[1], _mm_shuffle_ps(v, v, 0x55)));
    return _mm_add_ps(y, _mm_mul_ps(cols[2], _mm_shuffle_ps(v, v, 0xAA)));
  }
  __m128 r_, max_, t_, col_[3], dcol_[3];
};
#else
class PixelSteps {
public:
  struct Colour {
    float v[3];
  };
  PixelSteps(const PixelReader& reader, const float* C) : reader_(reader), C_(C) {}
  template <class T, bool kSecond> Colour Read(const T* p) const {
    Colour x;
    for (int i = 0; i < 3; ++i) {
      if constexpr (!kSecond) {
        x.v[i] = static_cast<float>(p[i]) * reader_.r;
      } else {
        const float* c = reader_.c[i];
        const float y = c[0] * static_cast<float>(p[0]) + c[1] * static_cast<float>(p[1]) +
                        c[2] * static_cast<float>(p[2]) + reader_.t[i];
        x.v[i] = Clamp(y, reader_.max) * reader_.r;
      }
    }
    return x;
  }
  template <bool kSecond> Colour Decorrelate(Colour x) const {
    Colour D;
    for (int k = 0; k < 3; ++k) x.v[k] = kSecond ? x.v[k] : Clamp(x.v[k], 1.0f);
    for (int i = 0; i < 3; ++i)
      D.v[i] = C_[4 * i] * x.v[0] + C_[4 * i + 1] * x.v[1] + C_[4 * i + 2] * x.v[2];
    return D;
  }
  static void Bins(Colour x, int32_t* bins) {
    for (int k = 0; k < 3; ++k) {
      const float b = x.v[k] * 255.0f;
      bins[k] = b > 0.0f ? (b < 255.0f ? static_cast<int32_t>(b) : 255) : 0;
    }
  }
  struct Sums {
    double s[3] = {0, 0, 0};
    void Add(Colour D) {
      for (int k = 0; k < 3; ++k) s[k] += static_cast<double>(D.v[k]);
    }
    void AddSquare(Colour D, const float* mean) {
      for (int k = 0; k < 3; ++k) {
        const double d = static_cast<double>(D.v[k]) - static_cast<double>(mean[k]);
        s[k] += d * d;
      }
    }
    void Store(double* out) const {
      for (int k = 0; k < 3; ++k) out[k] = s[k];
    }
  };

private:
  static float Clamp(float v, float hi) { return v < hi ? (v > 0.0f ? v : 0.0f) : hi; }
  const PixelReader& reader_;
  const float* C_;
};
#endif

template <class T, bool kMasked> inline bool Counted(const T* p) {
  if constexpr (!kMasked)
    return true;
  else
    return !(p[3] == T(0));
}

// One member of the accumulation: pixel type T, phase, masking. Colours are single precision;
// each row is summed in double precision and the rows are summed in order, so that the result
// does not depend on how rows are shared among threads. (A single-precision running sum drifts
// on long runs of similar values, and would give a flat image a spread.)
template <class T, bool kSecond, bool kMasked> class Accumulation {
public:
  Accumulation(const PLImage& image, const PixelReader& reader, const float* C)
      : image_(image), steps_(reader, C) {}

  void Run(ColorStatistics& st) const {
    const int32_t rows = RowCount(image_.height);
    const int32_t threads = rows > 0 ? ThreadCountForRows(rows) : 1;
    QVMemBlock rowSums(QVMemCheckedSize(static_cast<uint64_t>(rows) + 1, 4 * sizeof(double)));
    const int32_t sets = 2 * threads;
    QVMemBlock histograms(QVMemCheckedSize(static_cast<uint64_t>(sets), sizeof(Histogram)));
    double* sums = rowSums.as<double>();
    Histogram* hist = histograms.as<Histogram>();
    std::memset(static_cast<void*>(hist), 0, sizeof(Histogram) * static_cast<size_t>(sets));
    auto over = [&](auto rowsOfBand) {
      if (rows > 0)
        ParallelForRows(threads, rows, [&](int32_t chunk, bool, int32_t first, int32_t last) {
          rowsOfBand(chunk, first, last);
        });
    };

    // Means, counts and histograms.
    over([&](int32_t chunk, int32_t first, int32_t last) {
      MeanRows(first, last, sums, hist + 2 * chunk);
    });
    double total[4] = {0, 0, 0, 0};
    for (int32_t y = 0; y < rows; ++y)
      for (int k = 0; k < 4; ++k) total[k] += sums[4 * y + k];
    const double n = kMasked ? total[3] : static_cast<double>(image_.width * image_.height);
    for (int k = 0; k < 3; ++k) st.meanDecorrelated[k] = static_cast<float>(total[k] / n);

    // Deviations around the means.
    over([&](int32_t, int32_t first, int32_t last) {
      SquareRows(first, last, st.meanDecorrelated, sums);
    });
    double squares[3] = {0, 0, 0};
    for (int32_t y = 0; y < rows; ++y)
      for (int k = 0; k < 3; ++k) squares[k] += sums[4 * y + k];

    for (int k = 0; k < 3; ++k) {
      st.stdDecorrelated[k] = static_cast<float>(std::sqrt(squares[k] / n));
      uint64_t weighted = 0, count = 0;
      for (int b = 0; b < 256; ++b)
        for (int32_t t = 0; t < sets; ++t) {
          weighted += static_cast<uint64_t>(b) * hist[t].bins[k][b];
          count += hist[t].bins[k][b];
        }
      st.meanRGB[k] =
          static_cast<float>(static_cast<double>(weighted) / static_cast<double>(count)) * kInv255;
    }
  }

private:
  struct Histogram {
    uint64_t bins[3][256];
  };

  // Sums of D and the pixel count of each row (sums[4y .. 4y+3]), and the histograms of the
  // band (two sets, taken by turns, so that neighbours in one bin do not wait on each other).
  void MeanRows(int32_t first, int32_t last, double* sums, Histogram* hist) const {
    for (int32_t y = first; y <= last; ++y) {
      typename PixelSteps::Sums s;
      int64_t count = 0;
      const T* p = RowOf<T>(image_, y);
      for (int64_t x = 0; x < image_.width; ++x, p += 4) {
        if (!Counted<T, kMasked>(p)) continue;
        const auto v = steps_.template Read<T, kSecond>(p);
        alignas(16) int32_t bins[4];
        PixelSteps::Bins(v, bins);
        Histogram& h = hist[count & 1];
        ++h.bins[0][bins[0]], ++h.bins[1][bins[1]], ++h.bins[2][bins[2]];
        s.Add(steps_.template Decorrelate<kSecond>(v));
        ++count;
      }
      s.Store(sums + 4 * y);
      sums[4 * y + 3] = static_cast<double>(count);
    }
  }

  void SquareRows(int32_t first, int32_t last, const float* mean, double* sums) const {
    for (int32_t y = first; y <= last; ++y) {
      typename PixelSteps::Sums s;
      const T* p = RowOf<T>(image_, y);
      for (int64_t x = 0; x < image_.width; ++x, p += 4)
        if (Counted<T, kMasked>(p))
          s.AddSquare(steps_.template Decorrelate<kSecond>(steps_.template Read<T, kSecond>(p)),
                      mean);
      s.Store(sums + 4 * y);
    }
  }

  const PLImage& image_;
  const PixelSteps steps_;
};

template <class T>
void AccumulateType(const PLImage& image, ColorStatistics& st, const PixelReader& reader,
                    const float* C, bool second, bool masked) {
  if (second && masked) Accumulation<T, true, true>(image, reader, C).Run(st);
  if (second && !masked) Accumulation<T, true, false>(image, reader, C).Run(st);
  if (!second && masked) Accumulation<T, false, true>(image, reader, C).Run(st);
  if (!second && !masked) Accumulation<T, false, false>(image, reader, C).Run(st);
}

bool AllFinite(const float* v, int n) {
  for (int i = 0; i < n; ++i)
    if (!std::isfinite(v[i])) return false;
  return true;
}

// The matrix that scales and shifts each decorrelated channel, taken back to RGB; identity and
// false when a scale or shift is not a finite number.
bool MatrixFromMatch(const ColorStatistics& target, const ColorStatistics& measured, float* M) {
  float k[3], o[3];
  for (int i = 0; i < 3; ++i) {
    k[i] = target.stdDecorrelated[i] / measured.stdDecorrelated[i];
    o[i] = target.meanDecorrelated[i] - measured.meanDecorrelated[i] * k[i];
  }
  if (!AllFinite(k, 3) || !AllFinite(o, 3)) {
    std::memcpy(M, kIdentity, sizeof kIdentity);
    return false;
  }
  // Statistics that already agree ask for no change. The way through the decorrelated space and
  // back is no exact identity (its stored inverses are rounded), and would move a picture matched
  // to itself by up to 0.0075 of a channel, far-out values by as much of theirs.
  if (k[0] == 1.0f && k[1] == 1.0f && k[2] == 1.0f && o[0] == 0.0f && o[1] == 0.0f &&
      o[2] == 0.0f) {
    std::memcpy(M, kIdentity, sizeof kIdentity);
    return true;
  }
  float G[16];
  std::memcpy(G, kIdentity, sizeof kIdentity);
  for (int i = 0; i < 3; ++i) {
    G[5 * i] = k[i];
    G[4 * i + 3] = o[i];
  }
  float T[16];
  multiplyMatrix4x4(T, kLMSToDecorrelated, kRGBToLMS);
  multiplyMatrix4x4(T, G, T);
  multiplyMatrix4x4(T, kDecorrelatedToLMS, T);
  multiplyMatrix4x4(M, kLMSToRGB, T);
  return true;
}

float MaxOf(const PLImage& image) { return PLNominalMax(image.pixelType); }

} // namespace

void multiplyMatrix4x4(float* destination, const float* X, const float* Y) {
  float out[16];
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      float s = 0.0f;
      for (int k = 0; k < 4; ++k) s += X[4 * i + k] * Y[4 * k + j];
      out[4 * i + j] = s;
    }
  std::memcpy(destination, out, sizeof out);
}

void accumulateColorStatistics(PLImage& image, ColorStatistics& statistics, float max, bool masked,
                               const float* firstMatrix, const float* firstOffsets) {
  if (image.channels != 4) PLThrow(kPLErrInvalid);
  if (!IntegerOrFloat(image)) return;
  Prepare(image, true);
  if (firstMatrix && !firstOffsets) PLThrow(kPLErrInvalid);
  float C[16];
  multiplyMatrix4x4(C, kLMSToDecorrelated, kRGBToLMS);
  const PixelReader reader(max, firstMatrix, firstOffsets);
  const bool second = firstMatrix != nullptr;
  switch (image.pixelType) {
  case kPLPixel8: AccumulateType<uint8_t>(image, statistics, reader, C, second, masked); break;
  case kPLPixel16: AccumulateType<uint16_t>(image, statistics, reader, C, second, masked); break;
  default: AccumulateType<float>(image, statistics, reader, C, second, masked); break;
  }
}

bool estimateFromStatistics(PLImage& reference, PLImage& source, float* firstMatrix,
                            float* firstOffsets, float* matrix, float* offsets, float* tonePower,
                            float* toneGain, float* toneOffset, bool masked) {
  if (!firstMatrix || !firstOffsets || !matrix || !offsets ||
      (tonePower && (!toneGain || !toneOffset)))
    PLThrow(kPLErrInvalid);
  if (reference.channels != 4 || source.channels != 4) PLThrow(kPLErrInvalid);
  ColorStatistics S, R;
  accumulateColorStatistics(source, S, MaxOf(source), masked);
  accumulateColorStatistics(reference, R, MaxOf(reference), masked);

  bool success = MatrixFromMatch(R, S, firstMatrix);
  for (int i = 0; i < 3; ++i) firstOffsets[i] = success ? R.meanRGB[i] - S.meanRGB[i] : 0.0f;

  // The source as it looks half-way through the first correction sets the damped correction.
  ColorStatistics H;
  accumulateColorStatistics(source, H, MaxOf(source), masked, firstMatrix, firstOffsets);
  const bool second = MatrixFromMatch(H, S, matrix);
  for (int i = 0; i < 3; ++i) offsets[i] = second ? H.meanRGB[i] - S.meanRGB[i] : 0.0f;
  success = success && second;

  if (tonePower && success)
    return refineToneCurve(reference, source, masked, matrix, offsets, tonePower, toneGain,
                           toneOffset);
  return success;
}

bool QVColorCorrection::estimateColorTransform(int32_t type, PLImage* reference, PLImage* source,
                                               ColorMatrixTransform& transform,
                                               TalvixFeatMatchList* matches) {
  if (transform.kind < kColorMatrixNeutralTone || transform.kind > kColorMatrixMatrixTone)
    PLThrow(kPLErrInvalid);
  const bool statistics = type == kColorEstimateAllPixels || type == kColorEstimateCountedPixels;
  const bool features = type == kColorEstimateFeaturePoints || type == kColorEstimateOpaqueFeatures;
  if (statistics || features) {
    NeedRGBA(reference);
    NeedRGBA(source);
  }
  std::memcpy(transform.matrix, kIdentity, sizeof kIdentity);
  const float neutral[3] = {1.0f, 1.0f, 0.0f};
  std::memcpy(transform.matrixTone, neutral, sizeof neutral);
  std::memcpy(transform.gainsTone, neutral, sizeof neutral);

  float W[16], e[3] = {0.0f, 0.0f, 0.0f}, tone[3] = {1.0f, 1.0f, 0.0f};
  std::memcpy(W, kIdentity, sizeof kIdentity);
  if (statistics) {
    float firstMatrix[16], firstOffsets[3];
    if (estimateFromStatistics(*reference, *source, firstMatrix, firstOffsets, W, e, &tone[0],
                               &tone[1], &tone[2], type == kColorEstimateCountedPixels)) {
      std::memcpy(transform.matrixTone, tone, sizeof tone);
      std::memcpy(transform.gainsTone, tone, sizeof tone);
    }
  } else if (features) {
    float gains[3] = {1.0f, 1.0f, 0.0f};
    const auto estimate = type == kColorEstimateFeaturePoints
                              ? &estimateFeatureColorTransform
                              : &estimateFeatureColorTransformMasked;
    if (estimate(reference, source, matches, W, e, gains, tone)) {
      std::memcpy(transform.matrixTone, tone, sizeof tone);
      std::memcpy(transform.gainsTone, gains, sizeof gains);
    }
  }
  std::memcpy(transform.matrix, W, sizeof W);
  for (int i = 0; i < 3; ++i) transform.matrix[12 + i] = e[i];
  transform.matrix[15] = 1.0f;
  return true;
}
