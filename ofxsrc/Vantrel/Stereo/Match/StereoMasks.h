#pragma once
// Masks of the stereo match: the consistency flag image and the matte operations.
//
// Masks are one-channel 8-bit images in which 255 marks a pixel to fill (or to exclude) and 0 a
// pixel to keep. The flag image marks the pixels of an aligned view that must be filled again:
// holes the warp left, and pixels whose neighbourhood differs in colour from a reference by more
// than a threshold. The matte operations combine a mask with a second 8-bit image of its size.
// Rows are split over the worker pool; each mask row is written by one worker, every other image
// is only read, so the results do not depend on the thread count.
#include <cstdint>

#include "image/core/PLImage.h"

// Mode value of the flag image's OpenCL variant (short rule: a bound device and mode 2 run it).
extern int32_t gOpenCLModeCalFlagImage;

// Window radius of the colour distance of the flag image: 11 x 11 pixels inside the image.
inline constexpr int32_t kFlagWindowRadius = 5;

// The flag image, in place: a pixel that was 0 (a hole) becomes 255; any other becomes 255 when
// the mean colour distance around it, normalised so that black against white in all three
// channels is 1, exceeds threshold (strictly), else 0. aligned and reference are 4-channel float
// images of the flag image's size (channels 0 to 2 are compared). Throws PLErr 5 for a missing
// image and for images that do not fit one another (nothing written).
void QVCalFlagImage(PLImage* aligned, PLImage* reference, PLImage* flag, float threshold);
void QVCalFlagImageCPU(PLImage* aligned, PLImage* reference, PLImage* flag, float threshold);
// The kernel "OCLQVCalFlagImage" over the flag image; PLErr 11 without a device.
void QVCalFlagImageOCL(PLImage* aligned, PLImage* reference, PLImage* flag, float threshold);

// The mean, over the window of radius r around (x, y) clipped to the w x h image, of the
// Euclidean distance between the first three channels of a and b (single precision, summed row
// by row, left to right).
float MeanColorDistance(int32_t w, int32_t h, PLImage* a, PLImage* b, int32_t x, int32_t y,
                        int32_t r);

// The matte operations check their operands first: mask and matte present, both 8-bit and
// one-channel, of one width and height (and so for a reference that has pixels). Operands that do
// not pass leave the mask as it is. Each returns 0.
//
// With a reference: m = 0 where m, the matte and the reference all exceed 64. Without one (null
// or no width): ClearMaskWhereMatte.
int32_t ExcludeMatteFromMask(PLImage* mask, PLImage* matte, PLImage* reference);
// m = 0 where the matte is not 0.
int32_t ClearMaskWhereMatte(PLImage* mask, PLImage* matte);
// m = trunc((255 - a) x m, in single precision, x 0.003921568 in double precision): just below
// m x (1 - a/255), so that a = 0 takes 1 off every non-zero m.
int32_t MultiplyMaskByInverse(PLImage* mask, PLImage* other);
