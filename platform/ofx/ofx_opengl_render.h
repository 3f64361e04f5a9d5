/*
 * Lets an effect borrow a clip's image as an OpenGL texture: clipLoadTexture hands out a property
 * set describing it, and that same handle goes to clipFreeTexture when the effect is done.
 */
#pragma once
// The OpenFX OpenGL render suite, version 1.
#include "ofx_image_effect.h"

#ifdef __cplusplus
extern "C" {
#endif

#define kOfxOpenGLRenderSuite "OfxImageEffectOpenGLRenderSuite"

#define kOfxStatGLOutOfMemory ((int)1001)
#define kOfxStatGLRenderFailed ((int)1002)

typedef struct OfxImageEffectOpenGLRenderSuiteV1 {
  OfxStatus (*clipLoadTexture)(OfxImageClipHandle clip, OfxTime time, const char* format,
                               const OfxRectD* region, OfxPropertySetHandle* textureHandle);
  OfxStatus (*clipFreeTexture)(OfxPropertySetHandle textureHandle);
  OfxStatus (*flushResources)(void);
} OfxImageEffectOpenGLRenderSuiteV1;

#ifdef __cplusplus
}
#endif
