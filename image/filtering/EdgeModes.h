#pragma once
// Edge modes: what an operation reads beyond the ends of a line. The separable convolution (and
// the blur and pre-filter built on it), the resampling by two and the flow's steps take these
// codes; callers pass kPLEdgeBounded for ordinary images and kPLEdgeLatLong for 360-degree ones.
#include <cstdint>

enum PLEdgeMode : int32_t {
  // Samples beyond an end repeat the end sample (the convolution only).
  kPLEdgeReplicate = 0,
  // An ordinary image whose lines end: the convolution leaves out the samples beyond an end and
  // renormalises its weights; resampling and the flow clamp to the edge.
  kPLEdgeBounded = 3,
  // An equirectangular image: rows wrap around, columns continue across the pole half a turn
  // around.
  kPLEdgeLatLong = 6,
};
