/*
 * Routes the host's interact actions to the single overlay object and holds the geometry and
 * drawing its handlers can share. An action enters at overlayMainEntry, which turns exceptions
 * into statuses, and mainEntry passes it with the effect handle to a virtual handler. State per
 * interact travels as a ColourOverlayRecord pointer in the interact's property set: keepRecord
 * stores it, record reads it back and destroyInstance frees it. The overlay object must exist
 * before DescribeOverlay runs, because without one the descriptor gets no interact entry.
 */
#include "ColourOverlay.h"

#include <cmath>
#include <cstring>

#include "image/core/PLErr.h"
#include "platform/winsys/gl_api.h"

namespace vantrel {

ColourOverlay* gColourOverlay = nullptr;

namespace {

bool Is(const char* action, const char* name) { return std::strcmp(action, name) == 0; }

// The angle step of the circle, 0x3C8EFA2D: slightly below pi / 180 in single precision.
constexpr float kCircleStep = 0.017453277f;
constexpr int kCircleVertices = 360;

} // namespace

// The handle is kept only when the host accepts the block, so editParamSet_ doubles as the open
// flag: repeated calls during a drag do nothing, and endEdit closes just what was opened.
void ColourOverlayRecord::beginEdit(const OfxParameterSuiteV1* suite, OfxParamSetHandle paramSet,
                                    const char* label) {
  if (editParamSet_ || !suite || !paramSet) return;
  if (suite->paramEditBegin(paramSet, label) == kOfxStatOK) {
    parameterSuite_ = suite;
    editParamSet_ = paramSet;
  }
}

// Clearing the handle makes a second call do nothing, so the destructor can run this after a drag
// that ended normally.
void ColourOverlayRecord::endEdit() {
  if (!editParamSet_) return;
  parameterSuite_->paramEditEnd(editParamSet_);
  editParamSet_ = nullptr;
}

double InteractTime(const HostContext& host, OfxPropertySetHandle args) {
  double time = 0.0;
  if (!args || host.propertySuite->propGetDouble(args, kOfxPropTime, 0, &time) != kOfxStatOK) {
    return 0.0;
  }
  return time;
}

bool PenPosition(const HostContext& host, OfxPropertySetHandle args, double* x, double* y) {
  double pen[2] = {0.0, 0.0};
  if (!args ||
      host.propertySuite->propGetDoubleN(args, kOfxInteractPropPenPosition, 2, pen) != kOfxStatOK) {
    return false;
  }
  *x = pen[0];
  *y = pen[1];
  return true;
}

// A centred origin shifts by half the frame and an upper-left one flips y; any other kind passes
// unchanged. In a 100 by 50 frame, (0, 0) from the centre becomes (50, 25), and (10, 10) from the
// upper left becomes (10, 40).
void CornerToImage(int originKind, const double frameSize[2], double* x, double* y) {
  if (originKind == kOriginCentre) {
    *x += frameSize[0] * 0.5;
    *y += frameSize[1] * 0.5;
  } else if (originKind == kOriginUpperLeft) {
    *y = frameSize[1] - *y;
  }
}

void CornerToCanvas(const HostContext& host, int originKind, const double frameSize[2],
                    const double projectSize[2], const double projectOffset[2], double* x,
                    double* y) {
  const double w = frameSize[0];
  const double h = frameSize[1];
  CornerToImage(originKind, frameSize, x, y);
  // For a 100 by 50 frame in a 120 by 70 project this adds (10, 10), so (10, 40) becomes (20, 50);
  // a project offset of (5, 5) then gives (25, 55).
  if (host.isToxik()) {
    *x += (projectSize[0] - w) * 0.5;
    *y += (projectSize[1] - h) * 0.5;
  }
  *x += projectOffset[0];
  *y += projectOffset[1];
}

// Undoes CornerToCanvas step by step in reverse order: with the same numbers, (25, 55) goes back
// through (20, 50) and (10, 40) to the upper-left point (10, 10). A change to one function must be
// mirrored in the other.
void CanvasToCorner(const HostContext& host, int originKind, const double frameSize[2],
                    const double projectSize[2], const double projectOffset[2], double* x,
                    double* y) {
  const double w = frameSize[0];
  const double h = frameSize[1];
  *x -= projectOffset[0];
  *y -= projectOffset[1];
  if (host.isToxik()) {
    *x -= (projectSize[0] - w) * 0.5;
    *y -= (projectSize[1] - h) * 0.5;
  }
  if (originKind == kOriginCentre) {
    *x -= w * 0.5;
    *y -= h * 0.5;
  } else if (originKind == kOriginUpperLeft) {
    *y = h - *y;
  }
}

// A non-null result also proves that hostContext is set, which is why the callers use
// hostContext->propertySuite after testing only the returned handle.
OfxPropertySetHandle ColourOverlay::interactProperties(OfxInteractHandle interact) const {
  OfxPropertySetHandle properties = nullptr;
  if (!hostContext || !hostContext->interactSuite ||
      hostContext->interactSuite->interactGetPropertySet(interact, &properties) != kOfxStatOK) {
    return nullptr;
  }
  return properties;
}

ColourOverlayRecord* ColourOverlay::record(OfxInteractHandle interact) const {
  OfxPropertySetHandle properties = interactProperties(interact);
  void* data = nullptr;
  if (!properties || hostContext->propertySuite->propGetPointer(properties, kOfxPropInstanceData, 0,
                                                                &data) != kOfxStatOK) {
    return nullptr;
  }
  return static_cast<ColourOverlayRecord*>(data);
}

// Takes over r in either case: if it cannot be stored it is deleted here, so the caller must not
// go on using r without fetching it through record.
void ColourOverlay::keepRecord(OfxInteractHandle interact, ColourOverlayRecord* r) const {
  OfxPropertySetHandle properties = interactProperties(interact);
  if (!properties || hostContext->propertySuite->propSetPointer(properties, kOfxPropInstanceData, 0,
                                                                r) != kOfxStatOK) {
    delete r;
  }
}

OfxStatus ColourOverlay::destroyInstance(OfxImageEffectHandle, OfxInteractHandle interact) {
  ColourOverlayRecord* r = record(interact);
  if (r) {
    // The property is cleared before the delete, so a later record call on this interact does not
    // find a freed pointer.
    hostContext->propertySuite->propSetPointer(interactProperties(interact), kOfxPropInstanceData,
                                               0, nullptr);
    // The virtual destructor ends any edit block still open, so the parameter suite and set given
    // to beginEdit must still be valid here.
    delete r;
  }
  return kOfxStatOK;
}

OfxStatus ColourOverlay::mainEntry(const char* action, OfxInteractHandle interact,
                                   OfxPropertySetHandle inArgs) {
  if (!action) return kOfxStatReplyDefault;
  OfxPropertySetHandle properties = interactProperties(interact);
  // Describe is answered before the property set is tested, so it succeeds even when the interact
  // has none; the actions after it fail in that case.
  if (Is(action, kOfxActionDescribe)) return kOfxStatOK;
  if (!properties) return kOfxStatFailed;
  void* effectPointer = nullptr;
  hostContext->propertySuite->propGetPointer(properties, kOfxPropEffectInstance, 0, &effectPointer);
  auto effect = static_cast<OfxImageEffectHandle>(effectPointer);
  if (Is(action, kOfxActionCreateInstance)) return createInstance(effect, interact);
  if (Is(action, kOfxActionDestroyInstance)) return destroyInstance(effect, interact);
  if (Is(action, kOfxInteractActionDraw)) return draw(effect, interact, inArgs);
  if (Is(action, kOfxInteractActionPenMotion)) return penMotion(effect, interact, inArgs);
  if (Is(action, kOfxInteractActionPenDown)) return penDown(effect, interact, inArgs);
  if (Is(action, kOfxInteractActionPenUp)) return penUp(effect, interact, inArgs);
  return kOfxStatReplyDefault;
}

OfxStatus overlayMainEntry(const char* action, const void* handle, OfxPropertySetHandle inArgs,
                           OfxPropertySetHandle) {
  if (!gColourOverlay) return kOfxStatErrUnknown;
  auto interact = static_cast<OfxInteractHandle>(const_cast<void*>(handle));
  try {
    return gColourOverlay->mainEntry(action, interact, inArgs);
  } catch (PLErr code) {
    return code == kPLErrMemory ? kOfxStatErrMemory : kOfxStatFailed;
  } catch (...) {
    return kOfxStatFailed;
  }
}

// Resetting the pointer makes a repeated call harmless and lets overlayMainEntry answer
// kOfxStatErrUnknown if the host still calls it.
void RemoveOverlay() {
  delete gColourOverlay;
  gColourOverlay = nullptr;
}

OfxStatus DescribeOverlay(const HostContext& host, const qvofx::QVOfxErrorHandler& errors,
                          OfxImageEffectHandle descriptor, const char* functionName) {
  if (!gColourOverlay) return kOfxStatOK;
  OfxPropertySetHandle properties = nullptr;
  OfxStatus set = host.imageEffectSuite->getPropertySet(descriptor, &properties);
  // Success without a property set is turned into an error, so it takes the same reporting path
  // below instead of passing a null handle on.
  if (set == kOfxStatOK && !properties) set = kOfxStatErrBadHandle;
  if (set == kOfxStatOK) {
    set = host.propertySuite->propSetPointer(properties, kOfxImageEffectPluginPropOverlayInteractV1,
                                             0, reinterpret_cast<void*>(&overlayMainEntry));
  }
  if (set != kOfxStatOK) {
    errors.postErrorMessage(descriptor, set, functionName,
                            "Failed to set plugin overlay interact.");
    return kOfxStatFailed;
  }
  return kOfxStatOK;
}

void drawCircle(float radius) {
  const GLFunctions& gl = OpenGL();
  gl.glBegin(GL_LINE_LOOP);
  // Each angle is computed from i rather than summed, so rounding does not build up. The loop
  // closes itself from vertex 359 to vertex 0, a gap only slightly wider than one step.
  for (int i = 0; i < kCircleVertices; ++i) {
    const float angle = static_cast<float>(i) * kCircleStep;
    gl.glVertex2f(std::cos(angle) * radius, std::sin(angle) * radius);
  }
  gl.glEnd();
}

void drawCross(float halfWidth, float halfHeight) {
  const GLFunctions& gl = OpenGL();
  gl.glBegin(GL_LINES);
  gl.glVertex2f(-halfWidth, 0.0f);
  gl.glVertex2f(halfWidth, 0.0f);
  gl.glVertex2f(0.0f, -halfHeight);
  gl.glVertex2f(0.0f, halfHeight);
  gl.glEnd();
}

void drawHandle(double size) {
  const float s = static_cast<float>(size);
  drawCross(s, s);
  drawCircle(s);
}

} // namespace vantrel
