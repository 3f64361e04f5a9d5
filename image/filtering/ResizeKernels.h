#pragma once
// Row kernels of the resize: the line converters and the vertical and horizontal filter passes.
// Each comes in a baseline form and, where the processor has them, a wider form; both give the
// same bits (plain IEEE multiplies and adds in the same order, no contraction).
#include <cstdint>
#include <cstring>

#include "image/core/PLImage.h"
#include "image/core/QVMem.h"

class Resampler;

struct PLResizeRowSink;

namespace resize_detail {

// Four lanes of one working pixel.
typedef float V4 __attribute__((vector_size(16)));

// The taps of every output position along one axis, packed: position j's count[j] weights start
// at weights + offset[j] and belong to source samples first[j], first[j] + 1, ...
struct TapTable {
  QVMemBlock firstBlock, countBlock, offsetBlock, weightBlock;
  int32_t* first = nullptr;
  int32_t* count = nullptr;
  int64_t* offset = nullptr;
  float* weights = nullptr;
  int32_t maxCount = 0;

  // outputs positions over n source samples; position j is centred at (j + startOffset) /
  // ratio and the filter is stretched by filterScale. PLErr 1 when the memory cannot be had.
  void Build(int32_t outputs, int32_t n, float ratio, float filterScale, int32_t kind,
             float startOffset = 0.5f);
};

// Outputs [j, width) of a horizontal pass over a line of T (a float, or a pixel of four): each
// output the sum over its column's taps, in ascending source column, of line x weight, from
// T{}. Four outputs run side by side so that their sums overlap in time.
template <class T>
__attribute__((always_inline)) inline void ApplyColumnTaps(const T* line, const TapTable& columns,
                                                           float* out, int32_t j, int32_t width) {
  // Outputs are stored as bytes: rows of float images need only be 4-byte aligned.
  constexpr int64_t n = sizeof(T) / sizeof(float);
  for (; j + 4 <= width; j += 4) {
    const T* a0 = line + columns.first[j];
    const T* a1 = line + columns.first[j + 1];
    const T* a2 = line + columns.first[j + 2];
    const T* a3 = line + columns.first[j + 3];
    const float* w0 = columns.weights + columns.offset[j];
    const float* w1 = columns.weights + columns.offset[j + 1];
    const float* w2 = columns.weights + columns.offset[j + 2];
    const float* w3 = columns.weights + columns.offset[j + 3];
    const int32_t n0 = columns.count[j], n1 = columns.count[j + 1];
    const int32_t n2 = columns.count[j + 2], n3 = columns.count[j + 3];
    int32_t m = n0 < n1 ? n0 : n1;
    m = m < n2 ? m : n2;
    m = m < n3 ? m : n3;
    T s0{}, s1{}, s2{}, s3{};
    for (int32_t k = 0; k < m; ++k) {
      s0 = s0 + a0[k] * w0[k];
      s1 = s1 + a1[k] * w1[k];
      s2 = s2 + a2[k] * w2[k];
      s3 = s3 + a3[k] * w3[k];
    }
    for (int32_t k = m; k < n0; ++k) s0 = s0 + a0[k] * w0[k];
    for (int32_t k = m; k < n1; ++k) s1 = s1 + a1[k] * w1[k];
    for (int32_t k = m; k < n2; ++k) s2 = s2 + a2[k] * w2[k];
    for (int32_t k = m; k < n3; ++k) s3 = s3 + a3[k] * w3[k];
    std::memcpy(out + j * n, &s0, sizeof(T));
    std::memcpy(out + (j + 1) * n, &s1, sizeof(T));
    std::memcpy(out + (j + 2) * n, &s2, sizeof(T));
    std::memcpy(out + (j + 3) * n, &s3, sizeof(T));
  }
  for (; j < width; ++j) {
    const T* a = line + columns.first[j];
    const float* w = columns.weights + columns.offset[j];
    T s{};
    for (int32_t k = 0; k < columns.count[j]; ++k) s = s + a[k] * w[k];
    std::memcpy(out + j * n, &s, sizeof(T));
  }
}

// Short tap lists padded to one count, for the horizontal pass of tables of at most
// kMaxPaddedTaps taps: padding taps weigh 0 and read a zero pixel kept just past the
// accumulation line. Adding them leaves each sum as it was: a sum that starts at +0 is never -0,
// and 0 * 0 adds +0.
constexpr int32_t kMaxPaddedTaps = 8;

struct PaddedTaps {
  QVMemBlock indexBlock, weightBlock;
  int32_t* index = nullptr;
  float* weight = nullptr;
  int32_t taps = 0;

  void Build(const TapTable& table, int32_t outputs, int32_t zeroPixel);
};

// Line converters: a row of an image to four-float pixels and back (write rules of the resize).
using ReadRowFn = void (*)(const uint8_t* row, float* line, int64_t width);
using WriteRowFn = void (*)(const float* line, uint8_t* row, int64_t width);
// Null for a layout without a converter (half floats, channel counts outside 1 to 4).
ReadRowFn ReaderFor(const PLImage& image);
WriteRowFn WriterFor(const PLImage& image);

// One output row: the vertical pass of the tap rows into acc (n floats), then the horizontal
// pass into output (width pixels). padded may be null.
using FilterRowFn = void (*)(const float* const* rows, const float* weights, int32_t taps,
                             float* acc, int64_t n, const TapTable& columns,
                             const PaddedTaps* padded, float* output, int32_t width);
FilterRowFn ChooseFilterRow();

// Multipliers of the first and last rows and columns of a resampled rectangle (1 leaves that
// border as filtered).
struct BorderWeights {
  float top = 1.0f;
  float bottom = 1.0f;
  float left = 1.0f;
  float right = 1.0f;
};

// Rows of the source read in another form than the image holds them: read(row, line, width,
// scale) fills the line from the image's row (an 8-bit copy's values, for instance, made as
// they are read, so that the whole copy is never made).
struct ConvertedRows {
  void (*read)(const uint8_t* row, float* line, int64_t width, float scale) = nullptr;
  float scale = 0.0f;
};

// The row step of the engine over rectangle rows 0 .. rowCount - 1, on the pool with one
// resampler per thread: rectangle row y takes the vertical taps of rows entry y and the
// horizontal taps of columns, is multiplied by the border weights when given, and is written at
// (destinationOffsetX, destinationOffsetY + y), output-line width pixels. Each resampler holds
// an accumulation line of the source width and an output line of the rectangle width; the ring
// grows here to the vertical taps. PLErr 1 when memory runs out.
void ResampleRectRows(const PLImage& source, PLImage& destination, Resampler* resamplers,
                      int32_t threads, int32_t rowCount, const TapTable& columns,
                      const TapTable& rows, const BorderWeights* border,
                      const PLResizeRowSink* sink = nullptr,
                      const ConvertedRows* converted = nullptr);
// The same-size step: rectangle row y is source row y, output-line width pixels from column 0,
// written like ResampleRectRows. With a sink, rows go to it instead of into the destination;
// with converted rows, the source's rows are read through them.
void CopyRectRows(const PLImage& source, PLImage& destination, Resampler* resamplers,
                  int32_t threads, int32_t rowCount, const PLResizeRowSink* sink = nullptr,
                  const ConvertedRows* converted = nullptr);

} // namespace resize_detail
