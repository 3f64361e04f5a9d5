#pragma once
// Rules shared by the whole-image operations, the rectangle and channel copies and the pixel
// and alpha operations (the PLImage members declared in PLImage.h and the PL… functions of
// PixelOps.h).
//
// - Results. An operation returns 0 when it did its work, or had none to do (a factor of 1, an
//   image or rectangle with no rows or no columns). A refusal leaves every pixel byte as it was
//   and returns a code instead: kPLErrIncompatible (7) for a pair of images the operation cannot
//   combine (mixed pixel types in CompositePreMult, different channel counts in RectCopy,
//   different sizes in CopyCHannelIntoCHannel), kPLErrInvalid (5) for an image or value it does
//   not handle (a pixel type or channel count without a worker, a float maximum other than 1, a
//   channel index outside the image where the operation defines that as "nothing", a factor
//   that is not finite). With a compute device bound and a mode value other than 0 and 2 a
//   dispatcher does nothing and returns the mode value (a boolean test answers false).
// - Errors. Arguments that would make an operation address memory outside an image are thrown
//   as PLErr 5 before any byte changes: a null image, a missing pixel block, sizes or layouts
//   that differ where pixels pair one to one (Copy, Subtract, premultiplication from a source),
//   rectangles or placements outside either image, channel indices outside a channel copy's
//   images, and a source that is the destination where one band of rows would read rows that
//   another rewrites. Failures of the preparation or of the parallel-for pass through unchanged.
// - Preparation. Every CPU version first makes the CPU memory of each image current
//   (MoveToCPU), skipping the read-back of a destination it overwrites entirely.
// - Orientation. Rows are logical rows (PLImage.h); source and destination may differ in
//   orientation and row bytes. Padding bytes between rows are never written.
// - Threads. Parallel operations split their rows with ThreadCountForRows and ParallelForRows;
//   each chunk writes only its own destination rows, so results do not depend on the thread
//   count. Operations stated to run on the calling thread do so.
// - Values. Single precision unless stated; integer results add 0.5 and truncate where the
//   operation rounds, and are clamped to the pixel type's range where the operation clamps.
#include <cstdint>

#include "image/core/PLImage.h"

// Mode values of the operations with an OpenCL variant (Dispatch.h).
extern int32_t gOpenCLModeCompositePreMult;
extern int32_t gOpenCLModeCopy;
extern int32_t gOpenCLModeZeroImage;
extern int32_t gOpenCLModeInvert1Channel;
extern int32_t gOpenCLModeNonPreMultToPreMult;
extern int32_t gOpenCLModePreMultToNonPreMult;
extern int32_t gOpenCLModeScaleFloat;
extern int32_t gOpenCLModeRectCopy;
extern int32_t gOpenCLModeRectCopyConvert;
extern int32_t gOpenCLModeCopyCHannelIntoCHannel;
extern int32_t gOpenCLModeCopyCHannelIntoCHannelUnscaled;

// Rows first..last of a premultiplied 4-channel source laid over rows dstY + first.. of the
// destination from column dstX, all the source's columns, on the calling thread: pixel for pixel
// as CompositePreMultCPU. For callers that run their own row bands; they have checked the two
// images (same 8-bit, 16-bit or float type, the rectangle inside both) and made them current.
void PLCompositePreMultRowsHere(const PLImage& destination, int64_t dstX, int64_t dstY,
                                const PLImage& source, int32_t first, int32_t last);

// Rows first..last of a premultiplied 4-channel float image of maximum 1 turned to straight
// colour on the calling thread, pixel for pixel as PreMultToNonPreMultCPU, for callers that run
// their own row bands and have made the image current.
void PLUnpremultiplyFloatRowsHere(const PLImage& image, int32_t first, int32_t last);

inline constexpr const char* kPLIncompatibleChannelCopy =
    "CopyCHannelIntoCHannel: incompatible images!\n";
