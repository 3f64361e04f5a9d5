#pragma once
// The five-tap binomial filter (bounded edges) of a picture streamed by rows, with the line workers
// of the separable convolution, so that each filtered row has the bits the filter of the whole
// picture gives it: the row pass fills a ring of row-filtered rows, and the column pass makes a
// filtered row from the five of them it reads. The halvings of the mip-map, the hole fill and the
// flow's pyramids make only the filtered rows their resample reads, while they are in the cache.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "Convolution.h"
#include "ConvolutionInternal.h"
#include "Samplers.h"
#include "SubsampleFilter.h"
#include "image/core/PLErr.h"
#include "image/core/QVMem.h"

namespace plconv {

// What every worker of one stream shares: the filter of W x H pixels of the given channels and
// pixel type, and the layout of a worker's memory.
struct BinomialStream {
  // The column pass reads 2 x 3 - 1 rows; one more holds the rows of two neighbouring filtered
  // rows at once (BinomialRing::Prepare).
  static constexpr int64_t kRingRows = 6;

  BinomialStream(int64_t W, int64_t H, int32_t channels, int32_t pixelType, int64_t bytesPerPixel)
      : lines(CurrentBoundedLines()) {
    taps4.Fill(BinomialKernel5());
    ctx.width = W;
    ctx.height = H;
    ctx.channels = channels;
    ctx.pixelType = pixelType;
    ctx.taps = BinomialKernel5().taps;
    ctx.taps4 = &taps4;
    ctx.count = BinomialKernel5().count;
    ctx.edgeMode = kPLEdgeBounded;
    if (2 * static_cast<int64_t>(ctx.count) > kRingRows) PLThrow(kPLErrInvalid);
    const uint64_t floats =
        QVMemCheckedSize(static_cast<uint64_t>(W), static_cast<uint64_t>(channels));
    floatRow = WholeLines(QVMemCheckedSize(floats, sizeof(float)));
    typedRow = WholeLines(
        QVMemCheckedSize(static_cast<uint64_t>(W), static_cast<uint64_t>(bytesPerPixel)));
    scratchBytes = WholeLines(QVMemCheckedSize(
        static_cast<uint64_t>(W + 2 * static_cast<int64_t>(ctx.count)) * channels, sizeof(float)));
  }
  BinomialStream(const BinomialStream&) = delete;
  BinomialStream& operator=(const BinomialStream&) = delete;

  // One worker's bytes: the row pass's scratch, the ring, the margin row and a source row (floats),
  // the row pass's own output and two filtered rows (pixel type).
  uint64_t WorkerBytes() const {
    return scratchBytes + QVMemCheckedSize(kRingRows + 2, floatRow) + 3 * typedRow;
  }

  static uint64_t WholeLines(uint64_t bytes) { return (bytes + 63) / 64 * 64; }

  Kernel1D4 taps4;
  PassContext ctx;
  BoundedLines lines;
  uint64_t floatRow = 0, typedRow = 0, scratchBytes = 0;
};

// One worker's ring, in memory of the stream's WorkerBytes().
class BinomialRing {
public:
  BinomialRing(const BinomialStream& stream, uint8_t* memory)
      : s_(stream), rowScratch_(reinterpret_cast<float*>(memory)),
        ring_(memory + stream.scratchBytes),
        margin_(reinterpret_cast<float*>(ring_ + BinomialStream::kRingRows * stream.floatRow)),
        sourceRow_(ring_ + (BinomialStream::kRingRows + 1) * stream.floatRow),
        rowOut_(sourceRow_ + stream.floatRow), filtered_(rowOut_ + stream.typedRow),
        ringRows_(2 * static_cast<int64_t>(stream.ctx.count)), span_(stream.ctx) {
    s_.lines.margin(s_.ctx, margin_);
    for (int64_t& tag : ringTag_) tag = -1;
  }

  // Filtered row y in the pixel type; it and the one asked for before it stay valid.
  // source(r, buffer) gives unfiltered row r in the pixel type: in buffer (one row of as many
  // floats as the row has samples, the caller's to fill) or elsewhere.
  template <class Source> const uint8_t* Filtered(int64_t y, const Source& source) {
    uint8_t* out = filtered_ + (y & 1) * s_.typedRow;
    if (filteredTag_[y & 1] == y) return out;
    const int64_t n = s_.ctx.count, H = s_.ctx.height;
    const float* centre[BinomialStream::kRingRows];
    for (int64_t d = -(n - 1); d <= n - 1; ++d) {
      const int64_t r = y + d;
      if (r >= 0 && r < H) {
        RowPass(r, source);
        centre[d + n - 1] = RingRow(r);
      } else {
        centre[d + n - 1] = margin_;
      }
    }
    s_.lines.column(s_.ctx, centre + (n - 1), out, y);
    filteredTag_[y & 1] = y;
    return out;
  }

  // Makes the row-filtered rows that filtered rows y0 and y0 + 1 read, for Columns.
  template <class Source> void Prepare(int64_t y0, const Source& source) {
    const int64_t n = s_.ctx.count, H = s_.ctx.height;
    for (int64_t r = std::max<int64_t>(y0 - (n - 1), 0); r <= std::min(y0 + n, H - 1); ++r)
      RowPass(r, source);
  }

  // Columns s0 .. s0 + count - 1 of filtered row y (prepared) into out, count pixels of the pixel
  // type: the bits Filtered gives them, for a caller that reads a row a stretch at a time while
  // the stretch is in the nearest cache.
  void Columns(int64_t y, int64_t s0, int64_t count, uint8_t* out) {
    const int64_t n = s_.ctx.count, H = s_.ctx.height;
    const int64_t at = s0 * s_.ctx.channels;
    const float* centre[BinomialStream::kRingRows];
    for (int64_t d = -(n - 1); d <= n - 1; ++d) {
      const int64_t r = y + d;
      centre[d + n - 1] = (r >= 0 && r < H ? RingRow(r) : margin_) + at;
    }
    span_.width = count;
    s_.lines.column(span_, centre + (n - 1), out, y);
  }

  // Columns(y, ...) into top and Columns(y + 1, ...) into bottom (both prepared), with the six
  // ring rows they read read once where the instruction set allows.
  void ColumnPair(int64_t y, int64_t s0, int64_t count, uint8_t* top, uint8_t* bottom) {
    const int64_t n = s_.ctx.count, H = s_.ctx.height;
    if (s_.lines.columnPairFloat && s_.ctx.pixelType == kPLPixelFloat && n == 3 && y >= n &&
        y + 1 < H - n) {
      const int64_t at = s0 * s_.ctx.channels;
      const float* rows[BinomialStream::kRingRows];
      for (int64_t d = 0; d < BinomialStream::kRingRows; ++d) rows[d] = RingRow(y - 2 + d) + at;
      span_.width = count;
      s_.lines.columnPairFloat(span_, rows, reinterpret_cast<float*>(top),
                               reinterpret_cast<float*>(bottom));
      return;
    }
    Columns(y, s0, count, top);
    Columns(y + 1, s0, count, bottom);
  }

private:
  float* RingRow(int64_t r) const {
    return reinterpret_cast<float*>(ring_ + (r % ringRows_) * s_.floatRow);
  }
  template <class Source> void RowPass(int64_t r, const Source& source) {
    if (ringTag_[r % ringRows_] == r) return;
    const uint8_t* src =
        reinterpret_cast<const uint8_t*>(source(r, reinterpret_cast<float*>(sourceRow_)));
    float* to = RingRow(r);
    if (s_.ctx.pixelType == kPLPixelFloat) {
      s_.lines.row(s_.ctx, src, reinterpret_cast<uint8_t*>(to), rowScratch_);
    } else {
      s_.lines.row(s_.ctx, src, rowOut_, rowScratch_);
      s_.lines.toFloat(s_.ctx, rowOut_, to);
    }
    ringTag_[r % ringRows_] = r;
  }

  const BinomialStream& s_;
  float* rowScratch_;
  uint8_t* ring_;
  float* margin_;
  uint8_t* sourceRow_;
  uint8_t* rowOut_;
  uint8_t* filtered_;
  int64_t ringRows_;
  PassContext span_; // the stream's pass, narrowed to the columns of one Columns call
  int64_t ringTag_[BinomialStream::kRingRows];
  int64_t filteredTag_[2] = {-1, -1};
};

// Where the corner-aligned bilinear resample (PLReSampleAndScale, bounded edges) of a W x H
// picture into w x h reads: each destination column's left source column and fraction (one table
// shared by every row and worker), and each destination row's upper source row and fraction.
struct HalvingReads {
  HalvingReads(int64_t W, int64_t H, int64_t w, int64_t h)
      : W(W), H(H), w(w), h(h),
        columnBlock(QVMemCheckedSize(static_cast<uint64_t>(w), sizeof(ResampleColumn))) {
    const float sx = w > 1 ? (static_cast<float>(W) - 1) / static_cast<float>(w - 1) : 0.0f;
    sy = h > 1 ? (static_cast<float>(H) - 1) / static_cast<float>(h - 1) : 0.0f;
    columns = columnBlock.as<ResampleColumn>();
    for (int64_t j = 0; j < w; ++j)
      plsample::ClampAxis(static_cast<float>(j) * sx, W, &columns[j].base, &columns[j].f);
  }
  // The upper source row of destination row i, and the blend fraction.
  int64_t RowOf(int64_t i, float* fy) const {
    int64_t by;
    plsample::ClampAxis(static_cast<float>(i) * sy, H, &by, fy);
    return by;
  }
  struct Band {
    int64_t i0, i1;
  };
  // Destination rows i0 .. i1 of each band read at most bandRows filtered rows: the unit the pool
  // splits.
  std::vector<Band> Bands(int64_t bandRows) const {
    auto firstRowOf = [&](int64_t i) {
      float fy;
      return RowOf(i, &fy);
    };
    std::vector<Band> bands;
    for (int64_t i0 = 0; i0 < h;) {
      const int64_t need0 = firstRowOf(i0);
      int64_t i1 = i0;
      while (i1 + 1 < h && std::min(firstRowOf(i1 + 1) + 1, H - 1) - need0 < bandRows) ++i1;
      bands.push_back({i0, i1});
      i0 = i1 + 1;
    }
    return bands;
  }

  int64_t W, H, w, h;
  float sy = 0.0f;
  QVMemBlock columnBlock;
  ResampleColumn* columns = nullptr;
};

} // namespace plconv
