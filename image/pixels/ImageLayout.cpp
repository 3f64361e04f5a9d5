/*
 * Compares two images field by field to tell whether they can be paired pixel for pixel, and
 * compares address ranges to tell whether they share memory. The pairing tests answer a null image
 * with a mismatch, so callers can use them as the null check too; the memory test dereferences
 * both images and needs them present.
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

bool PLImagesShareMemory(const PLImage* a, const PLImage* b) {
  // One past the last row, so ranges that merely touch do not overlap: 10 rows of 64 bytes end at
  // offset 640, where another image may begin.
  const uint8_t* a1 = a->pixels + a->height * static_cast<int64_t>(a->rowBytes);
  const uint8_t* b1 = b->pixels + b->height * static_cast<int64_t>(b->rowBytes);
  return a->pixels < b1 && b->pixels < a1;
}

bool PLImage::FormatDiffers(const PLImage* other) const {
  if (!other) return true;
  if (pixelType != other->pixelType || channels != other->channels ||
      bytesPerChannel != other->bytesPerChannel)
    return true;
  // An image without CPU pixels differs from everything, itself included.
  if (!pixels || !other->pixels) return true;
  // Written so that a maximum that is not a number never compares equal.
  return !(maxValue == other->maxValue);
}
