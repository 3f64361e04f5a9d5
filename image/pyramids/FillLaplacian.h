#pragma once
// What the colour-transfer fill's files share: the mask byte above which a pixel is filled, the
// mode values of the fill's OpenCL variants and the whole-image Laplacian. The relaxation of a
// level (FillRelaxation.cpp) and the fill's entries (TransferFill.cpp) both stand on it, and
// neither on the other's file; TransferFill.h includes it for the fill's callers.
#include <cstdint>

#include "image/core/PLImage.h"

// Mode values of the OpenCL variants (Dispatch.h): the next-level step and the relaxation follow
// the full rule (a bound device and a mode other than 0 and 2: no work), the Laplacian the short
// one.
extern int32_t gOpenCLModeColorTransferNextLevel;
extern int32_t gOpenCLModePoissonIterate;
extern int32_t gOpenCLModeLaplacian;

// The mask byte above which a pixel is filled.
inline constexpr uint8_t kFillMaskThreshold = 128;

// Channels 0 to 2 of the destination become the source's neighbour mean minus the pixel: four
// neighbours inside, three along the borders, two at the corners. With flags, a pixel whose flag
// is 128 or less takes the mean over those of its neighbours whose flag is 128 or less (when it
// has any). Channel 3 of the destination is not written.
void PLLaplacian(PLImage* source, PLImage* destination, PLImage* flags);

// OpenCL variants of the relaxation's update and of the Laplacian, reached only with a bound
// device and mode 2; PLErr 11 without a device.
void PLPoissonIterateUpdateOCL(PLImage* mask, PLImage* target, PLImage* guideLaplacian,
                               PLImage* targetLaplacian, uint8_t clamp);
void PLLaplacianOCL(PLImage* source, PLImage* destination, PLImage* flags);
