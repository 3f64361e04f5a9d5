#include "Resize.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <new>
#include <utility>

#include "image/core/Dispatch.h"
#include "image/core/ThreadPool.h"
#include "image/filtering/ResizeKernels.h"
#include "image/pixels/PixelRows.h"
#include "image/pixels/PixelSimd.h"

int32_t gOpenCLModeResize = 0;

using namespace resize_detail;

namespace {

constexpr double kPi = 3.14159265358979323846;
const double kSqrtInvPi = std::sqrt(1.0 / kPi);

// The Mitchell-Netravali constants: the floats nearest 16/9, 10/3, 7/3 and 8/9.
constexpr float k16_9 = 16.0f / 9.0f;
constexpr float k10_3 = 10.0f / 3.0f;
constexpr float k7_3 = 7.0f / 3.0f;
constexpr float k8_9 = 8.0f / 9.0f;

float Gaussian(float x) {
  return static_cast<float>(static_cast<double>(std::exp(-(x * x))) * kSqrtInvPi);
}

// trunc(v) clamped to [0, n], without converting a value that does not fit an int.
int32_t TruncClamp(float v, int32_t n) {
  if (!(v > 0.0f)) return 0;
  if (static_cast<double>(v) >= static_cast<double>(n)) return n;
  return static_cast<int32_t>(v);
}

// trunc(v) as a 64-bit value, saturating (NaN gives 0); for the unclamped window width only.
int64_t TruncSaturate(float v) {
  if (!(v == v)) return 0;
  if (v >= 9.2e18f) return INT64_MAX;
  if (v <= -9.2e18f) return INT64_MIN;
  return static_cast<int64_t>(v);
}

struct Window {
  int32_t first;
  int32_t end;
  float e;
};

Window ContributionWindow(float centre, int32_t n, float scale, int32_t kind) {
  float e = FilterSupport(kind) * scale;
  if (e < 0.5f) e = 0.5f;
  return {TruncClamp(centre - e + 0.5f, n), TruncClamp(centre + e + 0.5f, n), e};
}

// The contribution rule, writing each weight to `lanes` consecutive floats of entry k. The
// weights array holds at least max(1, window taps) entries. scalarForm selects the sample
// distance of the scalar record, ((i + 0.5) - centre) / scale instead of ((i - centre) + 0.5) /
// scale.
template <int lanes, bool scalarForm>
void ContributionsCore(float centre, int32_t n, float scale, int32_t kind, const Window& win,
                       float* weights, int32_t& first, int32_t& last) {
  auto distance = [&](int32_t i) {
    float fi = static_cast<float>(i);
    return scalarForm ? ((fi + 0.5f) - centre) / scale : ((fi - centre) + 0.5f) / scale;
  };
  float sum = 0.0f;
  for (int32_t i = win.first; i < win.end; ++i) sum += FilterWeight(kind, distance(i));
  const float g = sum != 0.0f ? 32768.0f / sum : 32768.0f;
  const float h = sum != 0.0f ? static_cast<float>(1.0 / static_cast<double>(sum)) : 1.0f;

  bool kept = false;
  int32_t firstKept = win.first, lastSignificant = win.first;
  int64_t entries = 0;
  float total = 0.0f;
  for (int32_t i = win.first; i < win.end; ++i) {
    const float w = FilterWeight(kind, distance(i));
    // trunc(w * g + 0.5) is non-zero exactly when the rounded value reaches 1 in magnitude.
    const float r = w * g + 0.5f;
    const bool significant = r >= 1.0f || r <= -1.0f;
    if (!kept) {
      if (!significant) continue;
      kept = true;
      firstKept = i;
    }
    const float nw = w * h;
    for (int l = 0; l < lanes; ++l) weights[entries * lanes + l] = nw;
    ++entries;
    total += nw;
    if (significant) lastSignificant = i;
  }

  if (win.first < win.end && total != 0.0f) {
    first = firstKept;
    last = lastSignificant + 1;
    if (total == 1.0f) return;
    const float cv = centre + 0.5f;
    int32_t c;
    if (!(static_cast<double>(cv) >= static_cast<double>(first)))
      c = first;
    else if (static_cast<double>(cv) >= static_cast<double>(last))
      c = last - 1;
    else
      c = static_cast<int32_t>(cv);
    const float remainder = 1.0f - total;
    for (int l = 0; l < lanes; ++l) weights[(c - first) * lanes + l] += remainder;
    return;
  }
  // Nothing to weigh: one tap in the middle of the window, kept inside the source (a window
  // clamped to the far edge would otherwise name the sample one past the end).
  first = (win.first + win.end) / 2;
  if (n > 0 && first > n - 1) first = n - 1;
  last = first + 1;
  for (int l = 0; l < lanes; ++l) weights[l] = 1.0f;
}

// A row of four-channel values as an 8-bit copy of the image holds them, read back into floats:
// the converting copy's rule (ConvertedInteger): times scale, rounded half up, clamped, NaN to 0.
template <class S>
void ReadRowAsEightBit(const uint8_t* row, float* line, int64_t width, float scale) {
  const S* s = reinterpret_cast<const S*>(row);
  const int64_t n = width * 4;
  int64_t k = 0;
#if PL_HAVE_SSE2
  const __m128 vs = _mm_set1_ps(scale), full = _mm_set1_ps(255.0f);
  for (; k + 4 <= n; k += 4)
    _mm_storeu_ps(line + k,
                  _mm_cvtepi32_ps(plsimd::ConvertedInteger4(vs, plsimd::Load4(s + k), full)));
#endif
  for (; k < n; ++k) line[k] = static_cast<float>(plpix::ConvertedInteger<uint8_t>(s[k], scale));
}

// Owner of the per-thread resamplers of one resize.
struct ResamplerArray {
  explicit ResamplerArray(int32_t n) : items(new Resampler[static_cast<size_t>(n)]), count(n) {}
  ~ResamplerArray() { delete[] items; }
  Resampler* items;
  int32_t count;
};

struct ResizeJob {
  const PLImage* source;
  PLImage* destination;
  Resampler* resamplers;
  ReadRowFn read;
  WriteRowFn write;
  const TapTable* columns;         // null for the same-size copy
  const PaddedTaps* paddedColumns; // null when the columns have too many taps
  const TapTable* rows;
  // Per thread, rows->maxCount tap row pointers and as many weights.
  const float** tapRows;
  float* tapWeights;
  const BorderWeights* border; // null: borders as filtered
  int32_t rowCount;
  // Set: each finished row goes to the sink instead of into the destination.
  const PLResizeRowSink* sink = nullptr;
  // Set: the source's rows are read through it.
  const ConvertedRows* converted = nullptr;

  void readRow(int32_t y, float* line, int64_t width) const {
    const uint8_t* row = source->PixelAddress(0, y);
    if (converted)
      converted->read(row, line, width, converted->scale);
    else
      read(row, line, width);
  }
};

void CopyRows(int32_t threadIndex, bool, int32_t first, int32_t last, const ResizeJob* job) {
  Resampler& r = job->resamplers[threadIndex];
  const int64_t w = r.outputLine.width;
  for (int32_t y = first; y <= last; ++y) {
    job->readRow(y, r.outputLine.data, w);
    if (job->sink)
      job->sink->row(job->sink->context, y, r.outputLine.data, w);
    else
      job->write(r.outputLine.data,
                 job->destination->PixelAddress(r.destinationOffsetX, y + r.destinationOffsetY), w);
  }
}

// Multiplies the pixels of a filtered line that lie on a border of the rectangle.
void WeighBorders(float* line, int32_t width, int32_t y, int32_t rowCount,
                  const BorderWeights& border) {
  float rowWeight = 1.0f;
  if (y == 0) rowWeight *= border.top;
  if (y == rowCount - 1) rowWeight *= border.bottom;
  if (rowWeight != 1.0f)
    for (int64_t k = 0; k < static_cast<int64_t>(width) * 4; ++k) line[k] *= rowWeight;
  if (width <= 0) return;
  if (border.left != 1.0f)
    for (int c = 0; c < 4; ++c) line[c] *= border.left;
  if (border.right != 1.0f)
    for (int c = 0; c < 4; ++c) line[static_cast<int64_t>(width - 1) * 4 + c] *= border.right;
}

void ResizeRows(int32_t threadIndex, bool, int32_t first, int32_t last, const ResizeJob* job) {
  Resampler& r = job->resamplers[threadIndex];
  const TapTable& rows = *job->rows;
  const TapTable& columns = *job->columns;
  const PLImage& src = *job->source;
  PLImage& dst = *job->destination;
  const int64_t sourceWidth = src.width;
  const int32_t destinationWidth = r.outputLine.width;
  const int32_t ringLength = r.ringLength;
  // Four-channel float rows are lines already: they are read in place and written in place.
  const bool readInPlace = !job->converted && src.pixelType == kPLPixelFloat && src.channels == 4;
  const bool writeInPlace = !job->sink && dst.pixelType == kPLPixelFloat && dst.channels == 4;
  const FilterRowFn filterRow = ChooseFilterRow();
  // Tap rows with a non-zero weight, in ascending source row; the ring holds all of them.
  const float** tapRows = job->tapRows + static_cast<int64_t>(threadIndex) * rows.maxCount;
  float* tapWeights = job->tapWeights + static_cast<int64_t>(threadIndex) * rows.maxCount;

  for (int32_t y = first; y <= last; ++y) {
    const int32_t vFirst = rows.first[y];
    const int32_t vCount = rows.count[y];
    const float* vWeights = rows.weights + rows.offset[y];
    int32_t taps = 0;
    for (int32_t k = 0; k < vCount; ++k) {
      const float w = vWeights[k];
      if (w == 0.0f) continue;
      const int32_t i = vFirst + k;
      if (readInPlace) {
        tapRows[taps] = reinterpret_cast<const float*>(src.PixelAddress(0, i));
      } else {
        Float4Buffer& line = r.ring[i % ringLength];
        if (line.tag != i) {
          line.tag = i;
          job->readRow(i, line.data, sourceWidth);
        }
        tapRows[taps] = line.data;
      }
      tapWeights[taps] = w;
      ++taps;
    }
    uint8_t* target = dst.PixelAddress(r.destinationOffsetX, y + r.destinationOffsetY);
    float* output = writeInPlace ? reinterpret_cast<float*>(target) : r.outputLine.data;
    filterRow(tapRows, tapWeights, taps, r.accumulationLine.data, sourceWidth * 4, columns,
              job->paddedColumns, output, destinationWidth);
    if (job->border) WeighBorders(output, destinationWidth, y, job->rowCount, *job->border);
    if (job->sink)
      job->sink->row(job->sink->context, y, output, destinationWidth);
    else if (!writeInPlace)
      job->write(r.outputLine.data, target, destinationWidth);
  }
}

bool FitsInt32(int64_t v) { return v >= 0 && v <= INT32_MAX; }

} // namespace

void resize_detail::TapTable::Build(int32_t outputs, int32_t n, float ratio, float filterScale,
                                    int32_t kind, float startOffset) {
  firstBlock = QVMemBlock(QVMemCheckedSize(static_cast<uint64_t>(outputs), sizeof(int32_t)));
  countBlock = QVMemBlock(QVMemCheckedSize(static_cast<uint64_t>(outputs), sizeof(int32_t)));
  offsetBlock = QVMemBlock(QVMemCheckedSize(static_cast<uint64_t>(outputs), sizeof(int64_t)));
  first = firstBlock.as<int32_t>();
  count = countBlock.as<int32_t>();
  offset = offsetBlock.as<int64_t>();
  // Windows first: they bound the taps, so the weights fit one block.
  uint64_t capacity = 0;
  for (int32_t j = 0; j < outputs; ++j) {
    const float centre = (static_cast<float>(j) + startOffset) / ratio;
    const Window win = ContributionWindow(centre, n, filterScale, kind);
    const int32_t taps = win.end - win.first;
    capacity += static_cast<uint64_t>(taps > 1 ? taps : 1);
  }
  weightBlock = QVMemBlock(QVMemCheckedSize(capacity, sizeof(float)));
  weights = weightBlock.as<float>();
  int64_t at = 0;
  maxCount = 0;
  for (int32_t j = 0; j < outputs; ++j) {
    const float centre = (static_cast<float>(j) + startOffset) / ratio;
    const Window win = ContributionWindow(centre, n, filterScale, kind);
    int32_t f = 0, l = 0;
    ContributionsCore<1, false>(centre, n, filterScale, kind, win, weights + at, f, l);
    first[j] = f;
    count[j] = l - f;
    offset[j] = at;
    at += l - f;
    if (l - f > maxCount) maxCount = l - f;
  }
}

float FilterSupport(int32_t kind) {
  switch (kind) {
  case kPLFilterTriangle: return 1.0f;
  case kPLFilterCatmullRom:
  case kPLFilterCatmullRomSigned:
  case kPLFilterMitchell:
  case kPLFilterGaussian: return 2.0f;
  case kPLFilterLanczos3: return 3.0f;
  case kPLFilterNarrowGaussian: return 1.5f;
  default: return 0.0f;
  }
}

float Sinc(float t) {
  const float y = static_cast<float>(static_cast<double>(t) * kPi);
  if (y == 0.0f) return 1.0f;
  return std::sin(y) / y;
}

float FilterWeight(int32_t kind, float x) {
  switch (kind) {
  case kPLFilterTriangle:
    if (x < 0.0f) {
      const float t = x + 1.0f;
      return t > 0.0f ? t : 0.0f;
    }
    if (x < 1.0f) return 1.0f - x;
    return 0.0f;
  case kPLFilterCatmullRom: {
    const float a = static_cast<float>(std::fabs(static_cast<double>(x)));
    if (a <= 1.0f) return 1.5f * a * a * a - 2.5f * a * a + 1.0f;
    if (a < 2.0f) return -4.0f * a - (0.5f * a * a * a - 2.5f * a * a) + 2.0f;
    return 0.0f;
  }
  case kPLFilterCatmullRomSigned:
    if (x < -2.0f) return 0.0f;
    if (x < -1.0f) return 0.5f * (x + 1.0f) * (x + 2.0f) * (x + 2.0f);
    if (x < 0.0f) return 1.0f - 2.5f * x * x - 1.5f * x * x * x;
    if (x < 1.0f) return 1.0f - 2.5f * x * x + 1.5f * x * x * x;
    if (x < 2.0f) return -0.5f * (x - 2.0f) * (x - 2.0f) * (x - 1.0f);
    return 0.0f;
  case kPLFilterMitchell:
    if (x < -2.0f) return 0.0f;
    if (x < -1.0f) return k16_9 - (-k10_3 - (2.0f - x * -k7_3 / 6.0f) * x) * x;
    if (x < 0.0f) return (x * x) * (-2.0f - x * 7.0f / 6.0f) + k8_9;
    if (x < 1.0f) return (x * 7.0f / 6.0f - 2.0f) * (x * x) + k8_9;
    if (x < 2.0f) return ((2.0f - x * k7_3 / 6.0f) * x - k10_3) * x + k16_9;
    return 0.0f;
  case kPLFilterLanczos3: {
    const float a = static_cast<float>(std::fabs(static_cast<double>(x)));
    if (a < 3.0f) return Sinc(a / 3.0f) * Sinc(a);
    return 0.0f;
  }
  case kPLFilterGaussian:
  case kPLFilterNarrowGaussian: return Gaussian(x);
  default: // box, also kPLFilterNarrowGaussianBlur1 and every unlisted code
    return (x >= -0.5f && x < 0.5f) ? 1.0f : 0.0f;
  }
}

FilterContribution4::FilterContribution4() : first(0), last(0) {
  std::memset(weights, 0, sizeof(weights));
}

FilterContribution::FilterContribution() : first(0), last(0), window(0), count(0) {
  std::memset(weights, 0, sizeof(weights));
}

void ComputeContributions4(float centre, int32_t n, float scale, int32_t kind,
                           FilterContribution4& record) {
  const Window win = ContributionWindow(centre, n, scale, kind);
  if (win.end - win.first > kFilterContributionCapacity) PLThrow(kPLErrInvalid);
  ContributionsCore<4, false>(centre, n, scale, kind, win, &record.weights[0][0], record.first,
                              record.last);
}

void ComputeContributionsLean(float centre, int32_t n, float scale, int32_t kind,
                              FilterContribution& record) {
  const Window win = ContributionWindow(centre, n, scale, kind);
  if (win.end - win.first > kFilterContributionCapacity) PLThrow(kPLErrInvalid);
  ContributionsCore<1, false>(centre, n, scale, kind, win, record.weights, record.first,
                              record.last);
}

void ComputeContributions(float centre, int32_t n, float scale, int32_t kind,
                          FilterContribution& record) {
  const Window win = ContributionWindow(centre, n, scale, kind);
  if (win.end - win.first > kFilterContributionCapacity) PLThrow(kPLErrInvalid);
  std::memset(record.weights, 0, sizeof(record.weights));
  const int64_t window =
      TruncSaturate(centre + win.e + 0.5f) - TruncSaturate(centre - win.e + 0.5f);
  record.window = window > INT32_MAX   ? INT32_MAX
                  : window < INT32_MIN ? INT32_MIN
                                       : static_cast<int32_t>(window);
  record.count = win.end - win.first;
  ContributionsCore<1, true>(centre, n, scale, kind, win, record.weights, record.first,
                             record.last);
}

int32_t Float4Buffer::allocate(int32_t w, int32_t h) {
  if (data && width == w && height == h) return 0;
  release();
  if (w < 0 || h < 0) return 1;
  const uint64_t bytes = static_cast<uint64_t>(w) * static_cast<uint64_t>(h) * 16u + 23u;
  if (bytes > kQVMemMaxAlloc) return 1;
  uint8_t* block = static_cast<uint8_t*>(QVMemTryAlloc(bytes));
  if (!block) return 1;
  uintptr_t aligned = (reinterpret_cast<uintptr_t>(block) + 8u + 15u) & ~uintptr_t(15);
  data = reinterpret_cast<float*>(aligned);
  std::memcpy(reinterpret_cast<uint8_t*>(data) - 8, &block, sizeof(block));
  width = w;
  height = h;
  owns = 1;
  return 0;
}

void Float4Buffer::release() {
  if (data && owns) {
    void* block;
    std::memcpy(&block, reinterpret_cast<uint8_t*>(data) - 8, sizeof(block));
    QVMemFree(block);
  }
  data = nullptr;
  width = 0;
  height = 0;
  owns = 0;
}

void Float4Buffer::clear() {
  if (data) std::memset(data, 0, static_cast<size_t>(width) * static_cast<size_t>(height) * 16u);
}

void Float4Buffer::scale(const float factor[4]) {
  if (!data) return;
  const int64_t n = static_cast<int64_t>(width) * height;
  for (int64_t i = 0; i < n; ++i)
    for (int c = 0; c < 4; ++c) data[i * 4 + c] *= factor[c];
}

void Resampler::release() {
  outputLine.release();
  accumulationLine.release();
  edgeLine.release();
  mappedLine.release();
  delete[] ring;
  ring = nullptr;
  ringLength = 0;
  ringBlock = QVWorkingBlock();
  QVMemFree(spareBuffer0);
  QVMemFree(spareBuffer1);
  spareBuffer0 = spareBuffer1 = nullptr;
  if (spareBuffers) {
    for (int32_t i = 0; i < spareBufferCount; ++i) QVMemFree(spareBuffers[i]);
    QVMemFree(spareBuffers);
  }
  spareBuffers = nullptr;
  spareBufferCount = 0;
}

int32_t Resampler::growRing(int32_t length) {
  if (length <= ringLength) return 0;
  const int32_t width = accumulationLine.width;
  if (width < 0) return 1;
  try {
    // The lines share one block, from the lent working memory where it is large enough: lines
    // taken one by one from the C library's heap went back to the system at the end of every
    // resize and were faulted in again at the next frame.
    const uint64_t stride = (static_cast<uint64_t>(width) * 16u + 63u) & ~uint64_t(63);
    const uint64_t bytes = QVMemCheckedSize(static_cast<uint64_t>(length), stride);
    // The lent working memory's stretches are aligned already; the allocator's may not be, and
    // get room to align in. (A ring of 2 MiB and 16 bytes took a chunk of two huge pages.)
    QVWorkingBlock block(QVLentWorkingMemory(bytes) ? bytes : bytes + 16u);
    uint8_t* base = block.as<uint8_t>();
    base += (16u - reinterpret_cast<uintptr_t>(base) % 16u) % 16u;
    Float4Buffer* lines = new Float4Buffer[static_cast<size_t>(length)];
    for (int32_t i = 0; i < length; ++i) {
      lines[i].data = reinterpret_cast<float*>(base + stride * static_cast<uint64_t>(i));
      lines[i].width = width;
      lines[i].height = 1;
    }
    delete[] ring;
    ring = lines;
    ringLength = length;
    ringBlock = std::move(block);
  } catch (PLErr e) {
    return e;
  } catch (const std::bad_alloc&) {
    return 1;
  }
  return 0;
}

int32_t Resampler::setup(int32_t sourceWidth, int32_t sourceHeight, int32_t destWidth,
                         int32_t destHeight, int32_t filterKind, float blur) {
  const float v = static_cast<float>(destHeight) / static_cast<float>(sourceHeight);
  float l = 1.0f / v;
  if (l < 1.0f) l = 1.0f;
  float half = FilterSupport(filterKind) * blur * l;
  if (half < 0.5f) half = 0.5f;
  // The ring never needs more lines than the source has rows (the tags keep any length right).
  const double ceiled = std::ceil(2.0 * static_cast<double>(half));
  int32_t length = ceiled >= static_cast<double>(sourceHeight) || !(ceiled == ceiled)
                       ? sourceHeight
                       : static_cast<int32_t>(ceiled);
  if (length < 1) length = 1;

  release();
  try {
    if (outputLine.allocate(destWidth, 1) != 0 || accumulationLine.allocate(sourceWidth, 1) != 0) {
      release();
      return 1;
    }
    if (growRing(length) != 0) {
      release();
      return 1;
    }
  } catch (PLErr e) {
    release();
    return e;
  }
  kind = filterKind;
  horizontalScale = static_cast<float>(destWidth) / static_cast<float>(sourceWidth);
  verticalScale = v;
  horizontalOffset = 0.5f;
  verticalOffset = 0.5f;
  destinationOffsetX = 0;
  destinationOffsetY = 0;
  destinationWidth = destWidth;
  destinationHeight = destHeight;
  return 0;
}

void ReadRowToFloat4(const PLImage& image, Float4Buffer& line, int64_t y) {
  ReadRowFn read = ReaderFor(image);
  if (!read || !line.data) return;
  read(image.PixelAddress(0, y), line.data, line.width);
}

void WriteFloat4ToRow(const Float4Buffer& line, PLImage& image, int64_t x, int64_t y) {
  WriteRowFn write = WriterFor(image);
  if (!write || !line.data) return;
  write(line.data, image.PixelAddress(x, y), line.width);
}

void PLClearImage(PLImage* image, bool useZeroOperation) {
  if (!image) return;
  if (useZeroOperation) {
    image->ZeroImage();
    return;
  }
  image->MoveToCPU(false);
  if (image->MissingPixels()) PLThrow(kPLErrInvalid);
  // Only the pixels of each row: the padding after the last row of wrapped memory may not exist.
  const size_t bytes =
      image->width > 0 ? static_cast<size_t>(image->width * image->bytesPerPixel) : 0;
  for (int64_t y = 0; y < image->height; ++y)
    if (bytes) std::memset(image->PixelAddress(0, y), 0, bytes);
}

namespace {

// Everything of the CPU resize after the preparation, the narrow-Gaussian rule and the
// empty-height test.
// Sets wroteAll when every destination pixel has been written.
int32_t ResizeBody(PLImage& source, PLImage& destination, int32_t kind, float blur, float ratioX,
                   bool& wroteAll, const PLResizeRowSink* sink, const ConvertedRows* converted) {
  if (source.width <= 0 || source.height <= 0 || destination.width <= 0) return kPLErrIncompatible;
  const ReadRowFn read = ReaderFor(source);
  const WriteRowFn write = WriterFor(destination);
  if (!read || !write || !FitsInt32(source.width) || !FitsInt32(source.height) ||
      !FitsInt32(destination.width) || !FitsInt32(destination.height))
    return kPLErrInvalid;
  const int32_t sw = static_cast<int32_t>(source.width), sh = static_cast<int32_t>(source.height);
  const int32_t dw = static_cast<int32_t>(destination.width);
  const int32_t dh = static_cast<int32_t>(destination.height);
  const bool sameSize = sw == dw && sh == dh;
  if (!sameSize && !(blur > 0.0f && blur <= 3.4028235e38f)) return kPLErrInvalid;

  const int32_t threads = ThreadCountForRows(dh);
  ResamplerArray resamplers(threads);
  for (int32_t t = 0; t < threads; ++t) {
    const int32_t r = resamplers.items[t].setup(sw, sh, dw, dh, kind, blur);
    if (r != 0) return r;
  }
  if (sameSize) {
    CopyRectRows(source, destination, resamplers.items, threads, dh, sink, converted);
    wroteAll = true;
    return 0;
  }

  const float ratioY = resamplers.items[0].verticalScale;
  const float invX = 1.0f / ratioX, invY = 1.0f / ratioY;
  TapTable columns, rows;
  columns.Build(dw, sw, ratioX, (invX > 1.0f ? invX : 1.0f) * blur, kind);
  rows.Build(dh, sh, ratioY, (invY > 1.0f ? invY : 1.0f) * blur, kind);
  ResampleRectRows(source, destination, resamplers.items, threads, dh, columns, rows, nullptr, sink,
                   converted);
  wroteAll = true;
  return 0;
}

} // namespace

void resize_detail::CopyRectRows(const PLImage& source, PLImage& destination, Resampler* resamplers,
                                 int32_t threads, int32_t rowCount, const PLResizeRowSink* sink,
                                 const ConvertedRows* converted) {
  ResizeJob job{&source, &destination, resamplers, ReaderFor(source), WriterFor(destination),
                nullptr, nullptr,      nullptr,    nullptr,           nullptr,
                nullptr, rowCount,     sink,       converted};
  if (!job.read || !job.write) PLThrow(kPLErrInvalid);
  ParallelForRows(threads, rowCount, &CopyRows, static_cast<const ResizeJob*>(&job));
}

void resize_detail::ResampleRectRows(const PLImage& source, PLImage& destination,
                                     Resampler* resamplers, int32_t threads, int32_t rowCount,
                                     const TapTable& columns, const TapTable& rows,
                                     const BorderWeights* border, const PLResizeRowSink* sink,
                                     const ConvertedRows* converted) {
  ResizeJob job{&source,  &destination, resamplers, ReaderFor(source), WriterFor(destination),
                &columns, nullptr,      &rows,      nullptr,           nullptr,
                border,   rowCount,     sink,       converted};
  if (!job.read || !job.write || !FitsInt32(source.width)) PLThrow(kPLErrInvalid);
  const int32_t sw = static_cast<int32_t>(source.width);
  const int32_t outputs = resamplers[0].outputLine.width;
  PaddedTaps padded;
  if (columns.maxCount <= kMaxPaddedTaps) {
    padded.Build(columns, outputs, sw);
    // The padding taps' zero pixel sits just past the source width.
    for (int32_t t = 0; t < threads; ++t) {
      Float4Buffer& acc = resamplers[t].accumulationLine;
      if (acc.allocate(sw + 1, 1) != 0) PLThrow(kPLErrMemory);
      for (int c = 0; c < 4; ++c) acc.data[static_cast<int64_t>(sw) * 4 + c] = 0.0f;
    }
    job.paddedColumns = &padded;
  }
  // Every tap row of one output row must be resident in the ring at once (float RGBA sources
  // are read in place and need no ring, unless their rows are converted).
  if (converted || !(source.pixelType == kPLPixelFloat && source.channels == 4))
    for (int32_t t = 0; t < threads; ++t)
      if (resamplers[t].growRing(rows.maxCount) != 0) PLThrow(kPLErrMemory);
  const uint64_t taps = static_cast<uint64_t>(threads) * static_cast<uint64_t>(rows.maxCount);
  QVMemBlock tapScratch(QVMemCheckedSize(taps, sizeof(const float*) + sizeof(float)));
  job.tapRows = tapScratch.as<const float*>();
  job.tapWeights = reinterpret_cast<float*>(job.tapRows + taps);
  // Nothing in the rows can fail: every allocation is made above.
  ParallelForRows(threads, rowCount, &ResizeRows, static_cast<const ResizeJob*>(&job));
}

namespace {

int32_t ResizeCPU(PLImage& source, PLImage& destination, int32_t kind, float blur, bool clearFirst,
                  const PLResizeRowSink* sink, const ConvertedRows* converted = nullptr) {
  const float ratioX = static_cast<float>(destination.width) / static_cast<float>(source.width);
  source.MoveToCPU(true);
  destination.MoveToCPU(false);
  if (source.MissingPixels() || destination.MissingPixels()) return kPLErrInvalid;
  if (kind == kPLFilterNarrowGaussianBlur1) {
    kind = kPLFilterNarrowGaussian;
    blur = 1.0f;
  }
  if (destination.height <= 0) return 0;
  bool wroteAll = false;
  int32_t result;
  try {
    result = ResizeBody(source, destination, kind, blur, ratioX, wroteAll, sink, converted);
  } catch (PLErr e) {
    result = e;
  }
  // The destination is cleared before anything else; a run that wrote every pixel leaves no
  // trace of that clear, so it is made only when the run did not.
  if (clearFirst && !wroteAll) {
    try {
      PLClearImage(&destination, false);
    } catch (PLErr e) {
      if (result == 0) result = e;
    }
  }
  return result;
}

} // namespace

int32_t PLResizeCPU(PLImage& source, PLImage& destination, int32_t kind, float blur,
                    bool clearFirst) {
  return ResizeCPU(source, destination, kind, blur, clearFirst, nullptr);
}

int32_t PLResizeRowsCPU(PLImage& source, PLImage& destination, int32_t kind, float blur,
                        const PLResizeRowSink& sink) {
  if (!sink.row) return kPLErrInvalid;
  return ResizeCPU(source, destination, kind, blur, false, &sink);
}

int32_t PLResizeEightBitCopyCPU(PLImage& source, PLImage& destination, int32_t kind, float blur) {
  if (source.channels != 4) return kPLErrInvalid;
  ConvertedRows converted;
  // The scale of the converting copy into a new 8-bit image.
  converted.scale = kPLMaxValue[kPLPixel8] / source.maxValue;
  switch (source.pixelType) {
  case kPLPixel8: converted.read = &ReadRowAsEightBit<uint8_t>; break;
  case kPLPixel16: converted.read = &ReadRowAsEightBit<uint16_t>; break;
  case kPLPixelFloat: converted.read = &ReadRowAsEightBit<float>; break;
  default: return kPLErrInvalid;
  }
  return ResizeCPU(source, destination, kind, blur, true, nullptr, &converted);
}

int32_t PLResize(PLImage& source, PLImage& destination, int32_t kind, float blur) {
  return Dispatch(
      gOpenCLModeResize, [&] { return PLResizeCPU(source, destination, kind, blur, true); },
      [&]() -> int32_t {
        try {
          if ((source.bottomUp != 0) == (destination.bottomUp != 0))
            return PLResizeOCL(source, destination, kind, blur, true);
          return PLResizeOCLAcrossOrientations(source, destination, kind, blur);
        } catch (PLErr e) {
          return e;
        }
      });
}
