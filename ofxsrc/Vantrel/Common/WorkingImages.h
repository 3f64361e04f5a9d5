#pragma once
// The working memory of a colour effect's render (image/core/WorkingMemory.h): every render
// borrows one of the memories the effect's renders share and lends it to the operations it
// calls, so that a frame of a size rendered before allocates nothing and faults in no fresh
// page, whichever instance renders it. Renders that run at once, of one instance or of several,
// each have a memory of their own.
#include <cstdint>
#include <memory>

#include "image/core/PLImage.h"
#include "image/core/WorkingMemory.h"

namespace vantrel {

// An image for the length of one render (or a plain new image where there is no pool).
using WorkingImage = std::unique_ptr<PLImage>;

using WorkingImagePool = QVWorkingMemory;

// The memory the calling thread's render borrowed, or null outside a render.
inline WorkingImagePool* RenderWorkingImages() { return QVLentWorkingMemory(); }

// A new image of the layout whose pixels come from the pool whatever their size (as a previous
// render left them: a user writes every pixel it reads, as with any new image); PLErr 1 when its
// memory cannot be had, PLErr 5 for a layout no image can have.
WorkingImage TakeWorkingImage(WorkingImagePool& pool, int64_t width, int64_t height,
                              int32_t channels, int32_t pixelType);

} // namespace vantrel
