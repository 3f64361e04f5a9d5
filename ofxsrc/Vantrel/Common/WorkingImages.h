#pragma once
// Working images kept between the renders of one instance. A 4K float RGBA
// image is 140 MB; allocated afresh for every frame, its pages are faulted in
// and cleared by the system each time, which costs as much as the passes that
// fill it. A render takes its images from its instance's pool and gives them
// back when it ends; the next frame of the same size finds them there.
//
// The pool keeps only images of the layouts of the latest render (a new size
// drops the others), and gives up everything it holds on the host's
// purge-caches action and with the instance. Renders of one instance may run at
// once on several host threads: each takes images of its own, and the pool's
// list is guarded.
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "framework/QVOfxPlugin.h"
#include "image/core/PLImage.h"

namespace vantrel {

class WorkingImagePool;

// Pixel memory the pool keeps, freed with the library's allocator.
struct PooledPixels {
  void operator()(uint8_t *pixels) const noexcept;
};
using PixelBlock = std::unique_ptr<uint8_t, PooledPixels>;

// An image for the length of one render. From a pool it is a fresh image (its
// own header, as a new image has it) over pixel memory a previous render used,
// so its pixels hold what that render left: a user writes every pixel it reads,
// as with any new image. The memory goes back to the pool when the holder goes.
// Without a pool it is a plain new image.
class WorkingImage {
public:
  WorkingImage() = default;
  explicit WorkingImage(std::unique_ptr<PLImage> image) : image_(std::move(image)) {}
  WorkingImage(WorkingImage &&other) noexcept { *this = std::move(other); }
  WorkingImage &operator=(WorkingImage &&other) noexcept {
    if (this != &other) {
      giveBack();
      image_ = std::move(other.image_);
      block_ = std::move(other.block_);
      pool_ = std::move(other.pool_);
    }
    return *this;
  }
  ~WorkingImage() { giveBack(); }

  PLImage *get() const { return image_.get(); }
  PLImage &operator*() const { return *image_; }
  PLImage *operator->() const { return image_.get(); }
  explicit operator bool() const { return image_ != nullptr; }

private:
  friend class WorkingImagePool;
  void giveBack() noexcept;

  std::unique_ptr<PLImage> image_;
  PixelBlock block_;
  std::shared_ptr<WorkingImagePool> pool_;
};

class WorkingImagePool : public std::enable_shared_from_this<WorkingImagePool> {
public:
  // An image of the layout (its pixels as a previous render left them); PLErr 1
  // when its memory cannot be had, PLErr 5 for a layout no image can have.
  WorkingImage take(int64_t width, int64_t height, int32_t channels, int32_t pixelType);
  // Frees every image the pool holds (images out in renders come back and are
  // kept).
  void purge();
  // The images the pool holds, and their bytes.
  size_t held() const;
  uint64_t heldBytes() const;

private:
  friend class WorkingImage;
  struct Kept {
    int64_t width, height;
    int32_t channels, pixelType;
    uint64_t bytes;
    PixelBlock block;
  };
  void giveBack(const PLImage &image, PixelBlock block) noexcept;

  mutable std::mutex mutex_;
  std::vector<Kept> free_;
};

// The per-instance record part that holds the pool (shared, so that an image
// out in a render may outlive the record safely).
class WorkingImagesInstance : public qvofx::QVOfxInstanceData {
public:
  const std::shared_ptr<WorkingImagePool> workingImages = std::make_shared<WorkingImagePool>();
};

} // namespace vantrel
