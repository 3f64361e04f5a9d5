#pragma once
// The multiresolution grey images of the global motion estimation: a pyramid of 16-bit grey
// levels (0 to 255), each a smoothed and halved copy of the one below, with the horizontal and
// vertical derivative of every level in float; and the level storage, the Gaussian kernel, the
// 1-D convolutions and the small array routines that the estimation's work buffers share.
//
// Level 0 is the full image; level i has width and height halved i times by integer division.
// Results are codes or booleans: the motion estimation reports failure through its results.
// The per-row work runs on the pool (rows split, every value computed as on one thread); a PLErr
// of the pool itself passes to the caller.
#include <cstdint>

#include "image/core/QVMem.h"
#include "image/core/ThreadPool.h"

// Runs body(first, last) over bands of the rows 0 .. rows - 1 on the pool.
template <class F> void forRowBands(int32_t rows, F&& body) {
  if (rows < 1) return;
  ParallelForRows(ThreadCountForRows(rows), rows,
                  [&body](int32_t, bool, int32_t first, int32_t last) { body(first, last); });
}

// One level of a pyramid: width x height samples, rows packed, row 0 first.
template <class T> struct PyramidLevel {
  T* data = nullptr;
  int32_t width = 0;
  int32_t height = 0;

  T* row(int32_t y) const { return data + static_cast<int64_t>(y) * width; }
  T& at(int32_t x, int32_t y) const { return row(y)[x]; }
};
using ShortLevel = PyramidLevel<uint16_t>;
using FloatLevel = PyramidLevel<float>;

// Level records per pyramid; a scale space accepts at most one fewer levels.
inline constexpr int32_t kPyramidRecords = 10;

// Allocate level 0 (height x width samples) and a level for each halving up to *maxLevel; a level
// whose halved width or height would be below 2 is not made and *maxLevel is lowered to the last
// level made. False (nothing left allocated) when *maxLevel < 0, when height or width is below 2
// (*maxLevel then becomes -1) or when memory runs out. *maxLevel above 9 is taken as 9.
bool allocFloatPyramid(FloatLevel* pyramid, int32_t height, int32_t width, int32_t* maxLevel);
bool allocShortPyramid(ShortLevel* pyramid, int32_t height, int32_t width, int32_t* maxLevel);
// Frees levels 0 .. count - 1 and clears their records.
void freePyramid(FloatLevel* pyramid, int32_t count);
void freePyramid(ShortLevel* pyramid, int32_t count);

// The normalised Gaussian w(i) = exp(-i^2 / (2 s)), cut before the first weight of 0.05 or less,
// with the sums of the part that falls inside an image at each distance from its edge.
inline constexpr int32_t kGaussianMaxHalfWidth = 64;
struct GaussianKernelRecord {
  bool valid = false;
  double s = 0.0;
  int32_t n = 0; // 2h + 1 taps
  int32_t h = 0;
  double kernel[2 * kGaussianMaxHalfWidth + 1] = {};
  double border[kGaussianMaxHalfWidth] = {};
};

// Fills the record for s unless it already holds s. False for an s that is not a positive
// finite number or whose kernel would be wider than 2 x 64 + 1 taps.
bool prepareGaussianKernel(GaussianKernelRecord& record, double s);

// Smooths a level with the Gaussian of s (src may be dst): rows, then columns, each convolved
// with zeros outside and the outputs within the half-width of an end divided by the share of the
// kernel inside; stored rounded (v + 0.5 truncated). False when the kernel is not 3, 5 or 7 taps
// wide, when dst is not src's size or when memory runs out.
bool smoothLevel(const ShortLevel& src, ShortLevel& dst, double s, GaussianKernelRecord& kernel);
// dst (the halved level) = src filtered by [1/4 - a/2, 1/4, a, 1/4, 1/4 - a/2] along rows and
// along columns at every second row and column, renormalised at the ends (a = 0 stands for 0.4).
// False for an empty source, a destination larger than half the source, or no memory.
bool reduceLevel(const ShortLevel& src, ShortLevel& dst, double a);
// The derivative images of a level with the size x size derivative kernel (size 3, 5 or 7): for
// size 3, gradX = [I(x+1, y-1) + 2 I(x+1, y) + I(x+1, y+1) - the same at x - 1] / 8 and gradY
// likewise down the columns. The size / 2 outer rows and columns of both are 0. False for another
// size, outputs of another size or a level smaller than size / 2.
bool computeGradients(const ShortLevel& level, FloatLevel& gradX, FloatLevel& gradY, int32_t size);

// out[i] = sum over m < h of k[m] (in[i + m] + in[i + 2h - m]) + k[h] in[i + h], for i < count:
// a symmetric kernel of 2h + 1 taps (its first h + 1 read) over a run padded by h on each side.
void convolveSymmetric(const float* in, float* out, int32_t count, const float* k, int32_t h);

// Array routines of the filters and work buffers.
void copyShortsToFloats(const uint16_t* src, float* dst, int64_t n);
void gatherShortsStrided(const uint16_t* src, int64_t srcStride, float* dst, int64_t dstStride,
                         int64_t n);
void gatherFloatsStrided(const float* src, int64_t srcStride, float* dst, int64_t dstStride,
                         int64_t n);
void copyDoublesToFloats(const double* src, float* dst, int64_t n);
void addFloats(float* dst, const float* src, int64_t n);
void subtractFloats(float* dst, const float* src, int64_t n);
void addFloatsStrided(float* dst, int64_t dstStride, const float* src, int64_t srcStride,
                      int64_t n);
void subtractFloatsStrided(float* dst, int64_t dstStride, const float* src, int64_t srcStride,
                           int64_t n);
void fillFloats(float* dst, float value, int64_t n);
void fillDoubles(double* dst, double value, int64_t n);
void scaleFloats(float* dst, float factor, int64_t n);

class QV_GaussianScaleSpace : public QVMem {
public:
  QV_GaussianScaleSpace() = default;
  virtual ~QV_GaussianScaleSpace() { release(); }
  QV_GaussianScaleSpace(const QV_GaussianScaleSpace&) = delete;
  QV_GaussianScaleSpace& operator=(const QV_GaussianScaleSpace&) = delete;

  // -3 when levels >= 10; 0 without change when already built (a kept pyramid: another size needs
  // release first); else allocates up to levels levels (fewer where a side would drop below 2):
  // -5 when that fails (nothing left allocated), else 0.
  int32_t build(int32_t height, int32_t width, int32_t levels);
  // Computes the pyramid from width x height samples of the built size (row-major, values in
  // [0, 1]; each becomes trunc(v x 255), clamped to 0 .. 255, NaN 0). -1 when not built, -6 when
  // level 0 cannot be smoothed or differentiated; 0 otherwise, levels then counting the levels
  // made (a later level that fails ends the pyramid below it).
  int32_t fill(const float* samples);
  void release();
  // Exchanges the built pyramids (sizes, level counts, buffers) of the two spaces.
  void swap(QV_GaussianScaleSpace& other);

  int32_t levels = 0;
  int32_t height = 0;
  int32_t width = 0;
  ShortLevel grey[kPyramidRecords];
  FloatLevel gradX[kPyramidRecords];
  FloatLevel gradY[kPyramidRecords];
  uint8_t built = 0;

private:
  // Levels allocated by build: fill may use fewer (levels), release frees these.
  int32_t allocatedLevels_ = 0;
  // Each space keeps its own kernel, so that no estimator frees arrays another is reading.
  GaussianKernelRecord kernel_;
};
