#pragma once
// Rectangles of an image held both as fractions of a frame and as whole pixels, and the region
// copy that places one image inside another with clipping on both sides.
//
// A region lives in a frame (normally its image's size). Its rectangle is in frame fractions, 0
// to 1 covering the frame; with useRect clear the region is the whole frame whatever the
// rectangle says. The pixel fields are derived from the rectangle by update(). A region set from
// inclusive pixel corners (setPixelRect) takes the corners' own box as its frame, so that its
// pixel origin is the first corner and its size the box's.
#include <cstdint>

#include "image/core/PLImage.h"

// Least extent of a rectangle side: a degenerate rectangle keeps a sliver rather than a zero or
// negative size.
inline constexpr float kRegionMinExtent = 1.0000000116860974e-07f;

struct RegionRect {
  float x0 = 0.0f;
  float y0 = 0.0f;
  float x1 = 1.0f;
  float y1 = 1.0f;

  // Intersects in place (on ties this rectangle's value stays); each side keeps at least the
  // least extent, and a rectangle whose both sides vanish in float becomes (0, 0, ε, ε).
  void clipTo(const RegionRect& other);
};

class ImageRegion {
public:
  // The whole 64 x 64 frame.
  ImageRegion();
  // The whole frame; a frame with no width or height is empty (0 x 0).
  ImageRegion(int32_t frameWidth, int32_t frameHeight);

  // Sets the region from inclusive pixel corners; the frame becomes their box.
  void setPixelRect(int32_t x0, int32_t y0, int32_t x1, int32_t y1);
  // Recomputes the pixel origin and size and the aspect from the rectangle and the frame.
  void update();
  // Orders the rectangle's corners, each side at least the least extent.
  void normalize();
  // The pixel rectangle: origin to origin + size when the rectangle applies, else the frame.
  RegionRect pixelRect() const;

  // Maps the destination region and the source region onto each other: the destination offset,
  // the source origin and the size of the overlap that fits both frames. 0, or 5 when nothing
  // overlaps.
  static int32_t intersect(const ImageRegion& destination, const ImageRegion& source,
                           int32_t* destinationX, int32_t* destinationY, int32_t* sourceX,
                           int32_t* sourceY, int32_t* width, int32_t* height);

  RegionRect rect;
  float aspect = 1.0f; // frame height / frame width
  int32_t pixelWidth = 0;
  int32_t pixelHeight = 0;
  int32_t frameWidth = 0;
  int32_t frameHeight = 0;
  int32_t pixelX = 0;
  int32_t pixelY = 0;
  uint8_t useRect = 0;
  int32_t cornerX0 = 0;
  int32_t cornerY0 = 0;
  int32_t cornerX1 = 0;
  int32_t cornerY1 = 0;
  float inverseWidth = 1.0f;
  float inverseHeight = 1.0f;
};

// Copies the overlap of the source region of the source image into the destination region of the
// destination image, converting between pixel formats when they differ. Returns 0 (also, without
// copying, when an image or a region is missing), 5 when the regions do not overlap or the source
// image is too small for the mapped rectangle (nothing written), or the code of a failed copy.
int32_t ImageRegionCopy(PLImage* destination, const ImageRegion* destinationRegion, PLImage* source,
                        const ImageRegion* sourceRegion);

// Places the source with its pixel (0, 0) at destination pixel (x0, y0): source pixel (i, j) goes
// to (x0 + i, y0 + j) for the inclusive rectangle (x0, y0)-(x1, y1) (an inverted side counts as
// one pixel), clipped to the destination. 5 when the source is smaller than the rectangle or
// nothing lands inside the destination; missing images give 0; library errors come back as codes.
int32_t QVRegionCopy(PLImage* destination, PLImage* source, int32_t x0, int32_t y0, int32_t x1,
                     int32_t y1);
