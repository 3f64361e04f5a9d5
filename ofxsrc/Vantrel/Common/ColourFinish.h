#pragma once
// The steps around a colour transfer in the effects with a "Gamma Space", a "Limit %" control
// and a Luminance colour space: the gamma space entered before the transfer and left after it,
// holding each corrected pixel near the uncorrected one, and giving the corrected image back the
// colours of the uncorrected one under its new luminance.
//
// Shared rules
// - image and sourceCopy are 4-channel images (alpha last) of one size and pixel type, 8-bit,
//   16-bit or float; full scale M is 255, 65535 or 1. Only R, G and B of image change; its alpha
//   and the source copy are only read. Anything else is refused with PLErr 5 before a pixel
//   changes.
// - Rows run on the worker pool; each row is written by one worker, so results do not depend on
//   the thread count.
#include <cstdint>

#include "WorkingImages.h"
#include "image/core/PLImage.h"

// "Gamma Space" (vantrel::GammaSpace): Delinearize applies PLGamma kPLGammaDelinearize,
// Linearize kPLGammaLinearize, to each image given; undo applies the other one; other values do
// nothing.
// Throws PLErr.
void ApplyGammaSpace(int gammaSpace, bool undo, PLImage* image, PLImage* other = nullptr);

namespace vantrel {
// The top of the span [-0.5, 1.5] in the gamma space the images enter: the greatest value the way
// back brings to 1.5 or below (the two exponents are not exact inverses). Its bottom stays: a
// negative value passes a gamma as it is. 1.5 where the gamma space enters nothing.
float SpanTopInGammaSpace(int gammaSpace);
// The exponent PLGamma raises colour to as it leaves the gamma space (ApplyGammaSpace with undo):
// 1 / 2.2 out of linear light, 2.2 out of the Delinearize space; 1 where the gamma space enters
// nothing.
float WayOutOfGammaSpace(int gammaSpace);
} // namespace vantrel

// Holds every pixel of image whose alpha is not 0 within a distance D of the source copy's pixel
// O, channel by channel. With S and Q the channel sums of O and of the pixel, sat the saturation
// (max - min) / max of O (0 when max is not above 0):
//   D = min(M x strength, |Q - S| / 3, sat x strength x |S| / 3),
// so a pixel may move no further than its mean moved, and a saturated pixel less the darker it
// is. A D below 0 counts as 0. Integer results are rounded. Strength 0 gives back the source
// copy's colours wherever alpha is not 0. Throws PLErr.
void LimitColorChange(PLImage* image, PLImage* sourceCopy, float strength);

// Whether the "Limit %" step at limit = percent / 100 does anything: above 0.001 (and so not
// for a limit that is not a number). Every road decides by this whether the step is off; an
// effect that holds its limit in single precision asks with that value.
constexpr bool ChangeLimitApplies(double limit) { return limit > 0.001; }

// The "Limit %" step, limit = percent / 100: nothing unless ChangeLimitApplies; below 1 the
// image mixed with its copy limited at strength 1 by the limit (image = (1 - limit) x image +
// limit x limited); from 1 on, the limit at strength 2 - limit, so 2 gives back the source
// copy's colours. The limited copy is taken from the pool when one is given. Throws PLErr.
void ApplyChangeLimit(PLImage* image, PLImage* sourceCopy, double limit,
                      vantrel::WorkingImagePool* pool = nullptr);

// Writes the source copy's colours into image under a luminance. luminance is one channel of any
// integer or float pixel type, image's size; its value L becomes K = M / (its full scale) x L
// (held to M in integer images). With J = 0.29 R + 0.59 G + 0.12 B of the source copy's pixel O:
// J >= K scales O down to K (all 0 when J is 0), but where K lies below both 0 and -J (a float
// colour of a luminance near or below 0 taken below it, which the scale would magnify) each
// channel of O moves by K - J; J < K moves O toward full scale until its weighted sum reaches K.
// Integer results are held to [0, M] and truncated.
void MaskWriteToLumOfRGB(PLImage* image, PLImage* luminance, PLImage* sourceCopy);
void MaskWriteToLumOfRGBCPU(PLImage* image, PLImage* luminance, PLImage* sourceCopy);
void MaskWriteToLumOfRGBOCL(PLImage* image, PLImage* luminance, PLImage* sourceCopy);
extern int32_t gOpenCLModeMaskWriteToLumOfRGB;

// The Luminance colour space: image keeps its own luminance (0.29 R + 0.59 G + 0.12 B) and takes
// the colours of the source copy (the luminance in an image of the pool when one is given); a
// float pixel whose colour is the source copy's own keeps it, as it is. 0, or the PLErr code
// that stopped it.
int32_t RecombineLuminance(PLImage* image, PLImage* sourceCopy,
                           vantrel::WorkingImagePool* pool = nullptr);
