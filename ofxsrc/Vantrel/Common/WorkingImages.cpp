#include "WorkingImages.h"

#include <algorithm>

#include "image/core/PLErr.h"
#include "image/core/QVMem.h"

namespace vantrel {

void PooledPixels::operator()(uint8_t *pixels) const noexcept { QVMemFree(pixels); }

void WorkingImage::giveBack() noexcept {
  if (image_ && block_ && pool_)
    pool_->giveBack(*image_, std::move(block_));
  image_.reset();
  block_.reset();
  pool_.reset();
}

WorkingImage WorkingImagePool::take(int64_t width, int64_t height, int32_t channels,
                                    int32_t pixelType) {
  if (width < 0 || height < 0 || channels < 1 || channels > 4 || pixelType < 0 || pixelType > 3) {
    PLThrow(kPLErrInvalid);
  }
  PixelBlock block;
  std::vector<Kept> stale;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find_if(free_.begin(), free_.end(), [&](const Kept &k) {
      return k.width == width && k.height == height && k.channels == channels &&
             k.pixelType == pixelType;
    });
    if (it != free_.end()) {
      block = std::move(it->block);
      free_.erase(it);
    } else {
      // Another size: the render size changed, and what was kept for the old
      // one goes (freed outside the lock).
      auto old = std::stable_partition(free_.begin(), free_.end(), [&](const Kept &k) {
        return k.width == width && k.height == height;
      });
      std::move(old, free_.end(), std::back_inserter(stale));
      free_.erase(old, free_.end());
    }
  }
  stale.clear();
  WorkingImage image;
  if (!block) {
    // Allocated as a new image allocates, then kept.
    auto owner = std::make_unique<PLImage>(width, height, channels, pixelType, 0);
    block.reset(owner->pixels);
    owner->ownsPixels = 0;
  }
  const int64_t rowBytes = width * channels * kPLBytesPerChannel[pixelType];
  image.image_ = std::make_unique<PLImage>(block.get(), width, height,
                                           static_cast<int32_t>(rowBytes), channels, pixelType, 0);
  if (image.image_->status != 0)
    PLThrow(image.image_->status);
  image.block_ = std::move(block);
  image.pool_ = shared_from_this();
  return image;
}

void WorkingImagePool::giveBack(const PLImage &image, PixelBlock block) noexcept {
  if (!block)
    return;
  try {
    Kept kept{image.width,
              image.height,
              image.channels,
              image.pixelType,
              uint64_t(image.rowBytes) * uint64_t(image.height),
              std::move(block)};
    std::lock_guard<std::mutex> lock(mutex_);
    free_.push_back(std::move(kept));
  } catch (...) {
    // Not kept: freed with the block.
  }
}

void WorkingImagePool::purge() {
  std::vector<Kept> freed;
  std::lock_guard<std::mutex> lock(mutex_);
  freed.swap(free_);
}

size_t WorkingImagePool::held() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return free_.size();
}

uint64_t WorkingImagePool::heldBytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  uint64_t bytes = 0;
  for (const Kept &k : free_)
    bytes += k.bytes;
  return bytes;
}

} // namespace vantrel
