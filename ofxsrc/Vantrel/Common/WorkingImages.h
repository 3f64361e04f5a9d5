#pragma once
// The working memory an instance keeps between its renders (image/core/WorkingMemory.h): every
// render lends it to the operations it calls, so that a frame of the size of the last one
// allocates nothing and faults in no fresh page. It gives up what it holds on the host's
// purge-caches action and with the instance. Renders of one instance may run at once on several
// host threads: each takes stretches of its own.
#include <cstdint>
#include <memory>

#include "framework/QVOfxPlugin.h"
#include "image/core/PLImage.h"
#include "image/core/WorkingMemory.h"

namespace vantrel {

// An image for the length of one render (or a plain new image where there is no pool).
using WorkingImage = std::unique_ptr<PLImage>;

class WorkingImagePool : public QVWorkingMemory {
public:
  // A new image of the layout whose pixels come from this memory whatever their size (as a
  // previous render left them: a user writes every pixel it reads, as with any new image);
  // PLErr 1 when its memory cannot be had, PLErr 5 for a layout no image can have.
  WorkingImage take(int64_t width, int64_t height, int32_t channels, int32_t pixelType);
  void purge() noexcept { Purge(); }
};

// The per-instance record part that holds the pool.
class WorkingImagesInstance : public qvofx::QVOfxInstanceData {
public:
  const std::shared_ptr<WorkingImagePool> workingImages = std::make_shared<WorkingImagePool>();
};

} // namespace vantrel
