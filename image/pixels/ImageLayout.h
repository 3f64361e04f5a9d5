#pragma once
// Layout comparisons between images, used wherever two images must pair pixel for pixel.
// A null image never matches anything. PLImage::FormatDiffers (PLImage.h) compares the pixel
// format without the size.
#include "image/core/PLImage.h"

// True when the image has the pixel type and channel count.
inline bool PLHasLayout(const PLImage& image, int32_t pixelType, int32_t channels) {
  return image.pixelType == pixelType && image.channels == channels;
}

// True when either image is missing or their width, height, pixel type or channel count differ.
bool PLImagesIncompatible(const PLImage* a, const PLImage* b);
// The same test under the name the filtering code uses.
bool PLLayoutsDiffer(const PLImage* a, const PLImage* b);
// True when either image is missing or their widths or heights differ.
bool PLSizesDiffer(const PLImage* a, const PLImage* b);

// Reference forms for code that has already refused missing images.
inline bool PLSameSize(const PLImage& a, const PLImage& b) { return !PLSizesDiffer(&a, &b); }
inline bool PLSameLayout(const PLImage& a, const PLImage& b) {
  return !PLImagesIncompatible(&a, &b);
}
// True when the pixel memory of the two images overlaps (the same image included).
bool PLImagesShareMemory(const PLImage* a, const PLImage* b);
