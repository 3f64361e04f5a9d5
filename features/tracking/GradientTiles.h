#pragma once
// The gradients of a tracking pyramid written tile by tile as the tracking windows reach them.
// A tracked feature reads a window of a dozen pixels a side per level, so the few hundred
// features of a call read a small part of each gradient plane; the rest is never computed.
//
// Every sample written is computeGradients' own: the same kernels, the same taps in the same
// order over the same samples, and the same zeros where its row or column passes leave the
// plane's edges. Tiles are claimed atomically, so the threads tracking features in parallel
// each compute a tile once and wait for one another's.
#include <atomic>
#include <cstdint>

#include "features/planes/FeatureKernels.h"
#include "features/tracking/FloatPyramid.h"
#include "image/core/QVMem.h"

class QV_GradientTiles : public QVMem {
public:
  // Tile sides in pixels: as wide as two vectors of the widest span loops, as tall as a window
  // straddles about twice.
  static constexpr int32_t kTileWidth = 16;
  static constexpr int32_t kTileHeight = 8;

  QV_GradientTiles() = default;
  ~QV_GradientTiles();
  QV_GradientTiles(const QV_GradientTiles&) = delete;
  QV_GradientTiles& operator=(const QV_GradientTiles&) = delete;

  // Gradients of sigma of the pyramid's levels into gradX and gradY (pyramids of its level
  // sizes), every tile not yet written. False, with nothing held, when the kernels of sigma
  // cannot be used or memory runs out: the caller then computes whole planes, which reports the
  // failure as it always has.
  bool reset(const QV_FloatPyramid& pyramid, QV_FloatPyramid& gradX, QV_FloatPyramid& gradY,
             float sigma);
  // Forgets the pyramids (nothing is offered until the next reset).
  void clear();
  // Trades everything with other, as the tracker's two pyramid sets trade places.
  void swap(QV_GradientTiles& other);
  bool ready() const { return states_ != nullptr; }

  // Floats of working memory that ensure needs from each thread.
  int64_t scratchFloats() const;
  // Writes every tile of the level holding a pixel of columns x0 .. x1 and rows y0 .. y1 (both
  // included, clipped to the level) not yet written. scratch: scratchFloats() floats of the
  // calling thread. Safe to call from several threads at once.
  void ensure(int32_t level, int32_t x0, int32_t y0, int32_t x1, int32_t y1, float* scratch);

private:
  void computeTile(int32_t level, int32_t tx, int32_t ty, float* scratch) const;
  void prefetchTile(int32_t level, int32_t tx, int32_t ty) const;

  const QV_FloatPyramid* pyramid_ = nullptr;
  QV_FloatPyramid* gradX_ = nullptr;
  QV_FloatPyramid* gradY_ = nullptr;
  // 0 not written, 1 being written, 2 written; level l's tiles start at first_[l], row by row.
  std::atomic<uint8_t>* states_ = nullptr;
  int64_t* first_ = nullptr;
  int32_t* tilesAcross_ = nullptr;
  int32_t levels_ = 0;
  int64_t stateCount_ = 0;
  // The kernels' non-zero taps in the order they meet the samples, with their offsets.
  float gaussTaps_[kFeatureKernelMaxTaps] = {}, derivTaps_[kFeatureKernelMaxTaps] = {};
  int32_t gaussOffsets_[kFeatureKernelMaxTaps] = {}, derivOffsets_[kFeatureKernelMaxTaps] = {};
  int32_t gaussCount_ = 0, derivCount_ = 0;
  int32_t gaussRadius_ = 0, derivRadius_ = 0;
};
