/*
 * Names the strings and function table through which a plug-in and its host handle on-screen
 * interacts. The host sends an action by its string, and the plug-in reads the details, such as
 * pen position or key, by property name. The suite's calls work on the interact handle: one gives
 * its property set, the others ask for a redraw or a buffer swap.
 */
#pragma once
// The OpenFX interact suite, version 1, with the interact actions and properties.
#include "ofx_core.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct OfxInteract* OfxInteractHandle;

#define kOfxInteractSuite "OfxInteractSuite"

// Actions arrive as C strings, so compare them by content with strcmp; equal literals in two
// binaries have different addresses.
#define kOfxInteractActionDraw "OfxInteractActionDraw"
#define kOfxInteractActionPenMotion "OfxInteractActionPenMotion"
#define kOfxInteractActionPenDown "OfxInteractActionPenDown"
#define kOfxInteractActionPenUp "OfxInteractActionPenUp"
#define kOfxInteractActionKeyDown "OfxInteractActionKeyDown"
#define kOfxInteractActionKeyUp "OfxInteractActionKeyUp"
#define kOfxInteractActionKeyRepeat "OfxInteractActionKeyRepeat"
#define kOfxInteractActionGainFocus "OfxInteractActionGainFocus"
#define kOfxInteractActionLoseFocus "OfxInteractActionLoseFocus"

#define kOfxInteractPropSlaveToParam "OfxInteractPropSlaveToParam"
#define kOfxInteractPropPixelScale "OfxInteractPropPixelScale"
#define kOfxInteractPropBackgroundColour "OfxInteractPropBackgroundColour"
#define kOfxInteractPropSuggestedColour "OfxInteractPropSuggestedColour"
#define kOfxInteractPropPenPosition "OfxInteractPropPenPosition"
#define kOfxInteractPropPenViewportPosition "OfxInteractPropPenViewportPosition"
#define kOfxInteractPropPenPressure "OfxInteractPropPenPressure"
#define kOfxInteractPropBitDepth "OfxInteractPropBitDepth"
#define kOfxInteractPropHasAlpha "OfxInteractPropHasAlpha"
// The string lacks the macro's "Size" ending, so it can't be derived from the macro name.
#define kOfxInteractPropViewportSize "OfxInteractPropViewport"
// These two keep the standard's own spelling, with the leading "k" inside the string.
#define kOfxPropKeySym "kOfxPropKeySym"
#define kOfxPropKeyString "kOfxPropKeyString"

typedef struct OfxInteractSuiteV1 {
  OfxStatus (*interactSwapBuffers)(OfxInteractHandle interactInstance);
  OfxStatus (*interactRedraw)(OfxInteractHandle interactInstance);
  // The set comes back through the out-parameter; read it only when the status reports success.
  OfxStatus (*interactGetPropertySet)(OfxInteractHandle interactInstance,
                                      OfxPropertySetHandle* property);
} OfxInteractSuiteV1;

#ifdef __cplusplus
}
#endif
