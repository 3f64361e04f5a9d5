/*
 * Joins pooled pixel memory to a PLImage header: the layout is checked first, then the bytes are
 * taken from the pool, then the image is made their owner.
 */
#include "WorkingImages.h"

#include <climits>

#include "image/core/PLErr.h"

namespace vantrel {

WorkingImage TakeWorkingImage(WorkingImagePool& pool, int64_t width, int64_t height,
                              int32_t channels, int32_t pixelType) {
  if (width < 0 || height < 0 || channels < 1 || channels > 4 || pixelType < 0 || pixelType > 3) {
    PLThrow(kPLErrInvalid);
  }
  const int64_t rowBytes = width * channels * kPLBytesPerChannel[pixelType];
  // The header takes its row bytes as int32_t, so a longer row is refused before the cast below
  // could cut it.
  if (rowBytes > INT32_MAX) PLThrow(kPLErrMemory);
  void* pixels =
      pool.Take(QVMemCheckedSize(static_cast<uint64_t>(height), static_cast<uint64_t>(rowBytes)));
  // A fresh header over the stretch, as a new image of the layout has it.
  WorkingImage image;
  // If the header cannot be made, no image holds the pixels yet, so they go back here before the
  // exception travels on.
  try {
    image = std::make_unique<PLImage>(pixels, width, height, static_cast<int32_t>(rowBytes),
                                      channels, pixelType, 0);
  } catch (...) {
    QVWorkingMemory::GiveBack(pixels);
    throw;
  }
  image->ownsPixels = kPLPixelsWorking;
  if (image->status != 0) PLThrow(image->status);
  return image;
}

} // namespace vantrel
