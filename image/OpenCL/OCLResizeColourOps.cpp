// GPU variants of the resize, the blend and the gamma. They are reached only with a compute
// device bound to the calling thread and the operation's mode set to 2, which never happens in
// the plug-ins; until the kernels are wired up they fail with PLErr 11 (no device).
#include "image/BlendGamma.h"
#include "image/Resize.h"

int32_t PLResizeOCL(PLImage&, PLImage&, int32_t, float, bool) { PLThrow(kPLErrNoDevice); }

// Images of different orientation go through a temporary at the smaller of the two sizes,
// filled or emptied by the converting copy of the image API.
int32_t PLResizeOCLAcrossOrientations(PLImage&, PLImage&, int32_t, float) {
  PLThrow(kPLErrNoDevice);
}

int32_t PLBlendOCL(PLImage&, PLImage&, float) { PLThrow(kPLErrNoDevice); }

void PLGammaOCL(PLImage&, float) { PLThrow(kPLErrNoDevice); }
