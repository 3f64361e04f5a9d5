/*
 * Compares two images field by field, either for pairing their pixels (size, with or without pixel
 * type and channel count) or, in FormatDiffers, for sharing a pixel format whatever their sizes.
 */
#include "ImageLayout.h"

bool PLImagesIncompatible(const PLImage* a, const PLImage* b) {
  if (!a || !b) return true;
  return a->height != b->height || a->width != b->width || a->pixelType != b->pixelType ||
         a->channels != b->channels;
}

bool PLLayoutsDiffer(const PLImage* a, const PLImage* b) { return PLImagesIncompatible(a, b); }

bool PLSizesDiffer(const PLImage* a, const PLImage* b) {
  if (!a || !b) return true;
  return a->height != b->height || a->width != b->width;
}

bool PLImage::FormatDiffers(const PLImage* other) const {
  if (!other) return true;
  if (pixelType != other->pixelType || channels != other->channels ||
      bytesPerChannel != other->bytesPerChannel)
    return true;
  // Missing pixel memory on either side counts as a difference, even when both lack it.
  if (!pixels || !other->pixels) return true;
  // Written so that a maximum that is not a number never compares equal.
  return !(maxValue == other->maxValue);
}
