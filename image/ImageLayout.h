#pragma once
// Layout comparisons between images, used wherever two images must pair pixel for pixel.
// A null image never matches anything. PLImage::FormatDiffers (PLImage.h) compares the pixel
// format without the size.
#include "PLImage.h"

// True when either image is missing or their width, height, pixel type or channel count differ.
bool PLImagesIncompatible(const PLImage* a, const PLImage* b);
// The same test under the name the filtering code uses.
bool PLLayoutsDiffer(const PLImage* a, const PLImage* b);
// True when either image is missing or their widths or heights differ.
bool PLSizesDiffer(const PLImage* a, const PLImage* b);
