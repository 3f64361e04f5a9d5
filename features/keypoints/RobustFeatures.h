#pragma once
// Robust feature points of one image: maxima of the determinant of the Hessian across the levels
// of a nonlinear scale space, refined to sub-pixel precision, thinned, optionally kept to the
// opaque part of the image, then oriented and described by 64 values, so that the points of two
// images of one scene can be matched (RobustMatching.h).
//
// The image is reduced to a one-channel float working image whose longer side is at most the
// maximum side; points come back in pixels of the input, y counting rows as PixelAddress does.
#include <bit>
#include <cstdint>

#include "features/keypoints/FeatureStorage.h"
#include "features/keypoints/NonlinearScaleSpace.h"
#include "features/planes/FloatImage.h"

class PLImage;

// A candidate point during detection.
struct RobustKeypoint {
  float size;  // sigma x derivativeFactor of the level that found it; doubled by refinement
  float angle; // radians; set by computeOrientation
  int32_t octave;
  float x; // working-image pixels (level-0 units): column and row of the working buffer
  float y;
  float response; // |determinant| at the maximum
  int32_t level;
};

// A growable array of candidates in detection order.
struct RobustKeypointArray : QVMem {
  RobustKeypointArray() = default;
  ~RobustKeypointArray() { release(); }
  RobustKeypointArray(const RobustKeypointArray&) = delete;
  RobustKeypointArray& operator=(const RobustKeypointArray&) = delete;

  void append(const RobustKeypoint& point); // PLErr 1 when it cannot grow
  // Keeps the entries whose flag is not 0, in order.
  void keep(const uint8_t* flags);
  void release();

  RobustKeypoint* items = nullptr;
  int32_t count = 0;
  int32_t capacity = 0;
};

// Finds the points of image into set, which holds exactly the detected points afterwards.
// image: 8-bit, 16-bit or float, 1 to 4 channels (luminance from R, G, B when there are three or
// more, else channel 0), 4 channels with maskFromAlpha. spacing (input pixels; 0: none) is the
// distance within which only the stronger of two points survives; with maskFromAlpha only points
// over an alpha (as a number, not scaled to the type) above 0.99 are kept; gammaEncode describes
// max(v, 0)^(1/2.2) x 255 instead of the luminance.
// False when the scale space cannot be allocated (set untouched) or the describing stage fails
// (set emptied). Working values that are not finite or beyond 1e18 in magnitude take no part
// (they are replaced by the mean of the others). PLErr 5 for a missing or empty image, one
// without a usable value, a half-float image, an image without
// alpha when the mask is asked for, a missing set or a maximum side below 1; other PLErr of the
// image operations pass through.
bool detectRobustFeatures(PLImage* image, TalvixRobustFeatPointSet* set, float spacing,
                          int32_t maxSide, bool maskFromAlpha, bool gammaEncode);

// The working size of a w x h image for a maximum side, and its scale s (working = s x input):
// the longer side becomes maxSide when it is longer, the other (int)(side x s), at least 1.
float robustWorkingSize(int64_t w, int64_t h, int32_t maxSide, int32_t* workingWidth,
                        int32_t* workingHeight);
// floor(log2(min(w, h))) - 5, at least 1.
int32_t robustOctaveCount(int32_t w, int32_t h);

// Of every pair closer than distance (working pixels), the weaker goes.
void thinKeypoints(RobustKeypointArray& candidates, float distance);
// Keeps the candidates over which mask (of the working size) is above 0.99.
void keepMaskedKeypoints(const QV_FloatImage& mask, RobustKeypointArray& candidates);

// The direction of the vector (x, y) in radians, in [0, 2 pi], 0 for a zero vector: a float
// polynomial of min / max of the magnitudes, folded into the quadrant, within 1e-6 of the exact
// angle. The orientation sorts its gradient samples into windows by it.
float gradientAngle(float x, float y);

// The float whose bits are the low 32 bits of (int64)((t + 126.94269561767578) x 2^23): a fast
// approximation of 2^t, used as it stands for the descriptor's weights. t is first held to
// [-126, 128] (a NaN counts as -126), so that the bits always come from that formula.
inline float fastExp2(float t) {
  float held = t > -126.0f ? t : -126.0f;
  held = held < 128.0f ? held : 128.0f;
  // Within the held range the product lies in (0, 2^31): a 32-bit truncation keeps its low bits.
  const int32_t bits = static_cast<int32_t>((held + 126.94269561767578f) * 8388608.0f);
  return std::bit_cast<float>(bits);
}
