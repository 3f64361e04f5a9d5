#include "features/motion/GaussianScaleSpace.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace {

// ---------------------------------------------------------------------------------------------
// Level storage

template <class T>
bool AllocPyramid(PyramidLevel<T>* pyramid, int32_t height, int32_t width, int32_t* maxLevel) {
  if (*maxLevel < 0) return false;
  if (height < 2 || width < 2) {
    *maxLevel = -1;
    return false;
  }
  *maxLevel = std::min(*maxLevel, kPyramidRecords - 1);
  int32_t w = width, h = height;
  for (int32_t level = 0; level <= *maxLevel; ++level) {
    if (level > 0) {
      if (w / 2 < 2 || h / 2 < 2) {
        *maxLevel = level - 1;
        break;
      }
      w /= 2;
      h /= 2;
    }
    T* data = static_cast<T*>(
        QVMemTryAlloc(static_cast<uint64_t>(w) * static_cast<uint64_t>(h) * sizeof(T)));
    if (!data) {
      freePyramid(pyramid, level);
      return false;
    }
    pyramid[level].data = data;
    pyramid[level].width = w;
    pyramid[level].height = h;
  }
  return true;
}

template <class T> void FreePyramid(PyramidLevel<T>* pyramid, int32_t count) {
  for (int32_t i = 0; i < std::min(count, kPyramidRecords); ++i) {
    QVMemFree(pyramid[i].data);
    pyramid[i] = PyramidLevel<T>();
  }
}

// A float work plane freed on every path.
class FloatBlock {
public:
  explicit FloatBlock(int64_t count)
      : p_(static_cast<float*>(QVMemTryAlloc(static_cast<uint64_t>(count) * sizeof(float)))) {}
  ~FloatBlock() { QVMemFree(p_); }
  FloatBlock(const FloatBlock&) = delete;
  FloatBlock& operator=(const FloatBlock&) = delete;
  float* get() const { return p_; }

private:
  float* p_;
};

// ---------------------------------------------------------------------------------------------
// Edge renormalisation

// The share of a symmetric kernel of half-width h (2h + 1 taps in kernel) that falls inside a run
// of len samples at position i, or 0 where the whole kernel is inside (no division). Within h of
// one end it is border[distance]; in a run too short for the kernel, where a position lies within
// h of both ends, the taps inside are summed instead.
struct EdgeShare {
  const double* kernel;
  const double* border;
  int32_t h;

  double at(int32_t i, int32_t len) const {
    const int32_t left = i, right = len - 1 - i;
    if (left >= h && right >= h) return 0.0;
    if (left >= h) return border[right];
    if (right >= h) return border[left];
    double sum = 0.0;
    for (int32_t t = -left; t <= right && t <= h; ++t)
      if (t >= -h) sum += kernel[h + t];
    return sum;
  }
};

inline void DivideRun(float* v, int32_t len, const EdgeShare& edge) {
  for (int32_t i = 0; i < std::min(edge.h, len); ++i)
    if (const double d = edge.at(i, len); d != 0.0) v[i] = static_cast<float>(v[i] / d);
  for (int32_t i = std::max(len - edge.h, edge.h); i < len; ++i)
    if (const double d = edge.at(i, len); d != 0.0) v[i] = static_cast<float>(v[i] / d);
}

// Every row of src convolved with the symmetric taps (zeros outside the row) and renormalised at
// its ends, into out (src's size, rows packed). False when memory runs out.
bool ConvolveRows(const ShortLevel& src, float* out, const float* taps, const EdgeShare& edge) {
  const int32_t w = src.width, h = edge.h;
  const int32_t threads = ThreadCountForRows(src.height);
  const int64_t padded = static_cast<int64_t>(w) + 2 * h;
  FloatBlock buffers(padded * threads);
  if (!buffers.get()) return false;
  ParallelForRows(threads, src.height, [&](int32_t thread, bool, int32_t first, int32_t last) {
    float* buf = buffers.get() + padded * thread;
    fillFloats(buf, 0.0f, h);
    fillFloats(buf + h + w, 0.0f, h);
    for (int32_t y = first; y <= last; ++y) {
      float* o = out + static_cast<int64_t>(y) * w;
      copyShortsToFloats(src.row(y), buf + h, w);
      convolveSymmetric(buf, o, w, taps, h);
      DivideRun(o, w, edge);
    }
  });
  return true;
}

// The column convolution at one output row: out[x] = sum over m < h of taps[m] (above[m][x] +
// below[m][x]) + taps[h] centre[x], the rows outside the plane given as zero rows.
inline void ConvolveColumnsAtRow(const float* plane, int32_t w, int32_t height, int32_t y,
                                 const float* zeros, const float* taps, int32_t h, float* out,
                                 int32_t stride, int32_t count) {
  fillFloats(out, 0.0f, count);
  auto rowAt = [&](int32_t r) {
    return (r < 0 || r >= height) ? zeros : plane + static_cast<int64_t>(r) * w;
  };
  for (int32_t m = 0; m < h; ++m) {
    const float* a = rowAt(y - h + m);
    const float* b = rowAt(y + h - m);
    const float k = taps[m];
    for (int32_t x = 0; x < count; ++x)
      out[x] += k * (a[static_cast<int64_t>(x) * stride] + b[static_cast<int64_t>(x) * stride]);
  }
  const float* c = rowAt(y);
  const float k = taps[h];
  for (int32_t x = 0; x < count; ++x) out[x] += k * c[static_cast<int64_t>(x) * stride];
}

inline uint16_t RoundGrey(float v) { return static_cast<uint16_t>(static_cast<int32_t>(v + 0.5f)); }

// Rows of the 3, 5 and 7 derivative kernels (row r of size s; rows r and s - 1 - r are opposite,
// the middle one zero) and their normalisers.
constexpr int16_t kDeriv3[3][3] = {{-1, -2, -1}, {0, 0, 0}, {1, 2, 1}};
constexpr int16_t kDeriv5[5][5] = {{135, -15, -65, -15, 135},
                                   {-188, -263, -288, -263, -188},
                                   {0, 0, 0, 0, 0},
                                   {188, 263, 288, 263, 188},
                                   {-135, 15, 65, 15, -135}};
constexpr int16_t kDeriv7[7][7] = {
    {1115, 380, -61, -208, -61, 380, 1115},        {-610, -1100, -1394, -1492, -1394, -1100, -610},
    {-711, -956, -1103, -1152, -1103, -956, -711}, {0, 0, 0, 0, 0, 0, 0},
    {711, 956, 1103, 1152, 1103, 956, 711},        {610, 1100, 1394, 1492, 1394, 1100, 610},
    {-1115, -380, 61, 208, 61, -380, -1115}};

const int16_t* DerivativeRow(int32_t size, int32_t r) {
  switch (size) {
  case 3: return kDeriv3[r];
  case 5: return kDeriv5[r];
  default: return kDeriv7[r];
  }
}

float DerivativeNormaliser(int32_t size) {
  switch (size) {
  case 3: return 8.0f;
  case 5: return 1680.0f;
  default: return 28224.0f;
  }
}

// out[x] = sum over t ascending of taps[t] x grey at (start + x x stride + t x step), from 0, for
// count outputs: one derivative row applied along the row (step 1) or down the column (step =
// row length). The taps run in the outer loop so that the inner one is a flat span.
inline void ApplyDerivativeRow(const uint16_t* start, int64_t step, const float* taps, int32_t size,
                               float* out, int32_t count) {
  fillFloats(out, 0.0f, count);
  for (int32_t t = 0; t < size; ++t) {
    const uint16_t* p = start + t * step;
    const float k = taps[t];
    for (int32_t x = 0; x < count; ++x) out[x] += k * static_cast<float>(p[x]);
  }
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Array routines

void copyShortsToFloats(const uint16_t* src, float* dst, int64_t n) {
  for (int64_t i = 0; i < n; ++i) dst[i] = static_cast<float>(src[i]);
}
void gatherShortsStrided(const uint16_t* src, int64_t srcStride, float* dst, int64_t dstStride,
                         int64_t n) {
  for (int64_t i = 0; i < n; ++i) dst[i * dstStride] = static_cast<float>(src[i * srcStride]);
}
void gatherFloatsStrided(const float* src, int64_t srcStride, float* dst, int64_t dstStride,
                         int64_t n) {
  for (int64_t i = 0; i < n; ++i) dst[i * dstStride] = src[i * srcStride];
}
void copyDoublesToFloats(const double* src, float* dst, int64_t n) {
  for (int64_t i = 0; i < n; ++i) dst[i] = static_cast<float>(src[i]);
}
void addFloats(float* dst, const float* src, int64_t n) {
  for (int64_t i = 0; i < n; ++i) dst[i] += src[i];
}
void subtractFloats(float* dst, const float* src, int64_t n) {
  for (int64_t i = 0; i < n; ++i) dst[i] -= src[i];
}
void addFloatsStrided(float* dst, int64_t dstStride, const float* src, int64_t srcStride,
                      int64_t n) {
  for (int64_t i = 0; i < n; ++i) dst[i * dstStride] += src[i * srcStride];
}
void subtractFloatsStrided(float* dst, int64_t dstStride, const float* src, int64_t srcStride,
                           int64_t n) {
  for (int64_t i = 0; i < n; ++i) dst[i * dstStride] -= src[i * srcStride];
}
void fillFloats(float* dst, float value, int64_t n) { std::fill(dst, dst + n, value); }
void fillDoubles(double* dst, double value, int64_t n) { std::fill(dst, dst + n, value); }
void scaleFloats(float* dst, float factor, int64_t n) {
  for (int64_t i = 0; i < n; ++i) dst[i] *= factor;
}

void convolveSymmetric(const float* in, float* out, int32_t count, const float* k, int32_t h) {
  // Tap by tap over the whole run: each output sees the same additions in the same order.
  fillFloats(out, 0.0f, count);
  for (int32_t m = 0; m < h; ++m) {
    const float* a = in + m;
    const float* b = in + 2 * h - m;
    const float km = k[m];
    for (int32_t i = 0; i < count; ++i) out[i] += km * (a[i] + b[i]);
  }
  const float* c = in + h;
  const float kh = k[h];
  for (int32_t i = 0; i < count; ++i) out[i] += kh * c[i];
}

// ---------------------------------------------------------------------------------------------
// Pyramids and filters

bool allocFloatPyramid(FloatLevel* pyramid, int32_t height, int32_t width, int32_t* maxLevel) {
  return AllocPyramid(pyramid, height, width, maxLevel);
}
bool allocShortPyramid(ShortLevel* pyramid, int32_t height, int32_t width, int32_t* maxLevel) {
  return AllocPyramid(pyramid, height, width, maxLevel);
}
void freePyramid(FloatLevel* pyramid, int32_t count) { FreePyramid(pyramid, count); }
void freePyramid(ShortLevel* pyramid, int32_t count) { FreePyramid(pyramid, count); }

bool prepareGaussianKernel(GaussianKernelRecord& record, double s) {
  if (record.valid && record.s == s) return true;
  if (!(s > 0.0) || !std::isfinite(s)) return false;
  double w[kGaussianMaxHalfWidth + 1];
  w[0] = 1.0;
  int32_t h = -1;
  for (int32_t i = 1; i <= kGaussianMaxHalfWidth + 1; ++i) {
    const double wi = std::exp(-static_cast<double>(i) * i / (2.0 * s));
    if (wi <= 0.05) {
      h = i - 1;
      break;
    }
    if (i <= kGaussianMaxHalfWidth) w[i] = wi;
  }
  if (h < 0) return false;
  const int32_t n = 2 * h + 1;
  double sum = 0.0;
  for (int32_t k = 0; k < n; ++k) sum += w[std::abs(k - h)];
  for (int32_t k = 0; k < n; ++k) record.kernel[k] = w[std::abs(k - h)] / sum;
  if (h > 0) {
    record.border[0] = 0.5 + record.kernel[h] / 2.0;
    for (int32_t k = 1; k < h; ++k) record.border[k] = record.border[k - 1] + record.kernel[h + k];
  }
  record.s = s;
  record.n = n;
  record.h = h;
  record.valid = true;
  return true;
}

bool smoothLevel(const ShortLevel& src, ShortLevel& dst, double s, GaussianKernelRecord& kernel) {
  if (!prepareGaussianKernel(kernel, s)) return false;
  if (kernel.n != 3 && kernel.n != 5 && kernel.n != 7) return false;
  if (!src.data || !dst.data || src.width < 1 || src.height < 1 || dst.width != src.width ||
      dst.height != src.height)
    return false;
  const int32_t w = src.width, height = src.height, h = kernel.h;
  float taps[7];
  copyDoublesToFloats(kernel.kernel, taps, kernel.n);
  const EdgeShare edge{kernel.kernel, kernel.border, h};
  FloatBlock plane(static_cast<int64_t>(w) * height);
  FloatBlock zeros(w);
  if (!plane.get() || !zeros.get() || !ConvolveRows(src, plane.get(), taps, edge)) return false;
  fillFloats(zeros.get(), 0.0f, w);
  const int32_t threads = ThreadCountForRows(height);
  FloatBlock rows(static_cast<int64_t>(w) * threads);
  if (!rows.get()) return false;
  ParallelForRows(threads, height, [&](int32_t thread, bool, int32_t first, int32_t last) {
    float* v = rows.get() + static_cast<int64_t>(w) * thread;
    for (int32_t y = first; y <= last; ++y) {
      ConvolveColumnsAtRow(plane.get(), w, height, y, zeros.get(), taps, h, v, 1, w);
      if (const double d = edge.at(y, height); d != 0.0)
        for (int32_t x = 0; x < w; ++x) v[x] = static_cast<float>(v[x] / d);
      uint16_t* out = dst.row(y);
      for (int32_t x = 0; x < w; ++x) out[x] = RoundGrey(v[x]);
    }
  });
  return true;
}

bool reduceLevel(const ShortLevel& src, ShortLevel& dst, double a) {
  if (a == 0.0) a = 0.4;
  if (!src.data || !dst.data || src.width <= 0 || src.height <= 0 || dst.width < 1 ||
      dst.height < 1 || 2 * (dst.width - 1) >= src.width || 2 * (dst.height - 1) >= src.height)
    return false;
  const double kernel[5] = {0.25 - a / 2.0, 0.25, a, 0.25, 0.25 - a / 2.0};
  const double border[2] = {0.5 + a / 2.0, 0.5 + a / 2.0 + 0.25};
  float taps[5];
  copyDoublesToFloats(kernel, taps, 5);
  const EdgeShare edge{kernel, border, 2};
  const int32_t w = src.width, height = src.height;
  FloatBlock plane(static_cast<int64_t>(w) * height);
  FloatBlock zeros(w);
  if (!plane.get() || !zeros.get() || !ConvolveRows(src, plane.get(), taps, edge)) return false;
  fillFloats(zeros.get(), 0.0f, w);
  const int32_t threads = ThreadCountForRows(dst.height);
  FloatBlock rows(static_cast<int64_t>(dst.width) * threads);
  if (!rows.get()) return false;
  ParallelForRows(threads, dst.height, [&](int32_t thread, bool, int32_t first, int32_t last) {
    float* v = rows.get() + static_cast<int64_t>(dst.width) * thread;
    for (int32_t k = first; k <= last; ++k) {
      // Every second column of source row 2k, filtered down its column.
      ConvolveColumnsAtRow(plane.get(), w, height, 2 * k, zeros.get(), taps, 2, v, 2, dst.width);
      if (const double d = edge.at(2 * k, height); d != 0.0)
        for (int32_t j = 0; j < dst.width; ++j) v[j] = static_cast<float>(v[j] / d);
      uint16_t* out = dst.row(k);
      for (int32_t j = 0; j < dst.width; ++j) out[j] = RoundGrey(v[j]);
    }
  });
  return true;
}

bool computeGradients(const ShortLevel& level, FloatLevel& gradX, FloatLevel& gradY, int32_t size) {
  if (size != 3 && size != 5 && size != 7) return false;
  const int32_t h = size / 2, w = level.width, height = level.height;
  if (!level.data || !gradX.data || !gradY.data || w < h || height < h || gradX.width != w ||
      gradX.height != height || gradY.width != w || gradY.height != height)
    return false;
  float taps[3][7];
  for (int32_t r = 0; r < h; ++r)
    for (int32_t t = 0; t < size; ++t)
      taps[r][t] = static_cast<float>(DerivativeRow(size, r)[t]) / DerivativeNormaliser(size);
  // Interior columns h .. w - 1 - h; rows likewise.
  const int32_t inner = w - 2 * h;
  const int32_t threads = ThreadCountForRows(height);
  // Per thread: h rows of column sums over the whole width, one row of row sums.
  const int64_t perThread = static_cast<int64_t>(w) * (h + 1);
  FloatBlock work(perThread * threads);
  if (!work.get()) return false;
  ParallelForRows(threads, height, [&](int32_t thread, bool, int32_t first, int32_t last) {
    float* down = work.get() + perThread * thread; // h rows: kernel row r down each column
    float* across = down + static_cast<int64_t>(w) * h;
    for (int32_t y = first; y <= last; ++y) {
      float* gx = gradX.row(y);
      float* gy = gradY.row(y);
      if (y < h || y >= height - h || inner <= 0 || size != 3) {
        fillFloats(gx, 0.0f, w);
        fillFloats(gy, 0.0f, w);
        if (y < h || y >= height - h || inner <= 0) continue;
      } else {
        gx[0] = gy[0] = gx[w - 1] = gy[w - 1] = 0.0f;
        // Every term is a grey level times 1/8 or 1/4 and every partial sum a multiple of 1/8
        // far below 2^21: exact in any order, so one pass gives the bits of the general walk.
        const uint16_t* above = level.row(y - 1);
        const uint16_t* here = level.row(y);
        const uint16_t* below = level.row(y + 1);
        float* columnSums = down;
        float* aboveSums = across;
        for (int32_t x = 0; x < w; ++x)
          columnSums[x] = -0.125f * above[x] - 0.25f * here[x] - 0.125f * below[x];
        for (int32_t x = 1; x < w - 1; ++x)
          aboveSums[x] = -0.125f * above[x - 1] - 0.25f * above[x] - 0.125f * above[x + 1];
        for (int32_t x = 1; x < w - 1; ++x) {
          gx[x] = columnSums[x - 1] - columnSums[x + 1];
          gy[x] =
              aboveSums[x] - (-0.125f * below[x - 1] - 0.25f * below[x] - 0.125f * below[x + 1]);
        }
        continue;
      }
      // gradX: each column x convolved down with row r adds to column x + h - r and subtracts
      // from column x - h + r; the sums reach an output from its left neighbours first.
      for (int32_t r = 0; r < h; ++r)
        ApplyDerivativeRow(level.row(y - h), w, taps[r], size, down + static_cast<int64_t>(w) * r,
                           w);
      for (int32_t r = 0; r < h; ++r)
        addFloats(gx + h, down + static_cast<int64_t>(w) * r + r, inner);
      for (int32_t r = h - 1; r >= 0; --r)
        subtractFloats(gx + h, down + static_cast<int64_t>(w) * r + 2 * h - r, inner);
      // gradY: each row convolved across with row r adds to row y + h - r and subtracts from row
      // y - h + r, the rows above an output first.
      for (int32_t r = 0; r < h; ++r) {
        ApplyDerivativeRow(level.row(y - h + r), 1, taps[r], size, across, inner);
        addFloats(gy + h, across, inner);
      }
      for (int32_t r = h - 1; r >= 0; --r) {
        ApplyDerivativeRow(level.row(y + h - r), 1, taps[r], size, across, inner);
        subtractFloats(gy + h, across, inner);
      }
    }
  });
  return true;
}

// ---------------------------------------------------------------------------------------------
// The scale space

int32_t QV_GaussianScaleSpace::build(int32_t h, int32_t w, int32_t levelCount) {
  if (levelCount >= kPyramidRecords) return -3;
  if (built) return 0;
  int32_t maxLevel = levelCount - 1;
  if (!allocShortPyramid(grey, h, w, &maxLevel)) return -5;
  if (!allocFloatPyramid(gradX, h, w, &maxLevel) || !allocFloatPyramid(gradY, h, w, &maxLevel)) {
    freePyramid(grey, kPyramidRecords);
    freePyramid(gradX, kPyramidRecords);
    return -5;
  }
  height = h;
  width = w;
  levels = allocatedLevels_ = maxLevel + 1;
  built = 1;
  return 0;
}

int32_t QV_GaussianScaleSpace::fill(const float* samples) {
  if (!built) return -1;
  if (!samples) return -6;
  ShortLevel& base = grey[0];
  forRowBands(height, [&](int32_t first, int32_t last) {
    for (int32_t y = first; y <= last; ++y) {
      const float* in = samples + static_cast<int64_t>(y) * width;
      uint16_t* out = base.row(y);
      for (int32_t x = 0; x < width; ++x) {
        const double v = static_cast<double>(in[x]) * 255.0;
        out[x] = !(v > 0.0) ? 0 : v >= 255.0 ? 255 : static_cast<uint16_t>(static_cast<int32_t>(v));
      }
    }
  });
  if (!smoothLevel(base, base, 1.0, kernel_)) return -6;
  int32_t made = 1;
  while (made < allocatedLevels_ && reduceLevel(grey[made - 1], grey[made], 0.4)) ++made;
  for (int32_t j = 0; j < made; ++j) {
    if (!computeGradients(grey[j], gradX[j], gradY[j], 3)) {
      if (j == 0) return -6;
      levels = j;
      return 0;
    }
  }
  levels = made;
  return 0;
}

void QV_GaussianScaleSpace::release() {
  if (!built) return;
  freePyramid(grey, allocatedLevels_);
  freePyramid(gradX, allocatedLevels_);
  freePyramid(gradY, allocatedLevels_);
  height = width = levels = allocatedLevels_ = 0;
  built = 0;
}

void QV_GaussianScaleSpace::swap(QV_GaussianScaleSpace& other) {
  std::swap(levels, other.levels);
  std::swap(height, other.height);
  std::swap(width, other.width);
  std::swap(built, other.built);
  std::swap(allocatedLevels_, other.allocatedLevels_);
  std::swap(grey, other.grey);
  std::swap(gradX, other.gradX);
  std::swap(gradY, other.gradY);
}
