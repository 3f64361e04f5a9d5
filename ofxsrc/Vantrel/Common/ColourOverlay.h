#pragma once
// The overlay interact of the colour effects: one object per library behind one global pointer,
// the interact entry the effects hand the host, the shared destroy-instance handler and the two
// drawing primitives. Each effect derives its overlay and supplies the create-instance, draw and
// pen handlers.
//
// Interact actions come on the host's viewer thread; the handlers take no lock. Drawing goes
// through the OpenGL function table (platform/winsys/gl_api.h) into whatever context the host
// has made current. No exception leaves the entry: a failed allocation answers
// kOfxStatErrMemory, any other failure kOfxStatFailed.
#include "framework/HostContext.h"
#include "framework/QVOfxErrorHandler.h"
#include "framework/QVOfxHelper.h"
#include "image/core/PLErr.h"
#include "image/core/QVMem.h"
#include "platform/ofx/ofx.h"

namespace vantrel {

// How close, in screen pixels per axis, a pen must come to a handle to take it.
inline constexpr double kPickTolerance = 4.0;

// The record of one interact instance, kept in the interact's "OfxPropInstanceData" and deleted
// by the shared destroy-instance handler.
class ColourOverlayRecord : public QVMem {
public:
  // Closes a parameter edit block left open by a drag that never ended.
  virtual ~ColourOverlayRecord() { endEdit(); }

  // Opens, once, the edit block that makes one drag one undo step.
  void beginEdit(const OfxParameterSuiteV1* suite, OfxParamSetHandle paramSet, const char* label);
  void endEdit();

private:
  const OfxParameterSuiteV1* parameterSuite_ = nullptr;
  OfxParamSetHandle editParamSet_ = nullptr;
};

class ColourOverlay : public QVMem {
public:
  ColourOverlay(int handleSize, HostContext* context, qvofx::QVOfxHelper* helper,
                qvofx::QVOfxErrorHandler* errorHandler)
      : handleSize(handleSize), hostContext(context), helper(helper), errorHandler(errorHandler) {}
  virtual ~ColourOverlay() = default;

  // Describe answers 0 at once; the six actions below go to their handlers, any other action
  // answers kOfxStatReplyDefault.
  OfxStatus mainEntry(const char* action, OfxInteractHandle interact, OfxPropertySetHandle inArgs);

  virtual OfxStatus createInstance(OfxImageEffectHandle effect, OfxInteractHandle interact) = 0;
  // Deletes the interact's record. Always 0.
  virtual OfxStatus destroyInstance(OfxImageEffectHandle effect, OfxInteractHandle interact);
  virtual OfxStatus draw(OfxImageEffectHandle effect, OfxInteractHandle interact,
                         OfxPropertySetHandle args) = 0;
  // 0 when the event was handled, kOfxStatReplyDefault when not.
  virtual OfxStatus penDown(OfxImageEffectHandle effect, OfxInteractHandle interact,
                            OfxPropertySetHandle args) = 0;
  virtual OfxStatus penMotion(OfxImageEffectHandle effect, OfxInteractHandle interact,
                              OfxPropertySetHandle args) = 0;
  virtual OfxStatus penUp(OfxImageEffectHandle effect, OfxInteractHandle interact,
                          OfxPropertySetHandle args) = 0;

  // Half length of a handle's cross and radius of its circle, in screen pixels.
  int handleSize = 5;
  HostContext* hostContext = nullptr;
  qvofx::QVOfxHelper* helper = nullptr;
  qvofx::QVOfxErrorHandler* errorHandler = nullptr;

protected:
  OfxPropertySetHandle interactProperties(OfxInteractHandle interact) const;
  // The record of an interact instance, or null.
  ColourOverlayRecord* record(OfxInteractHandle interact) const;
  // Stores a new record in the interact (the interact owns it from then on).
  void keepRecord(OfxInteractHandle interact, ColourOverlayRecord* record) const;
};

// The library's overlay object (null when the host gets no overlay).
extern ColourOverlay* gColourOverlay;

// Replaces the library's overlay object by a new one from make(); a failed allocation posts "Out of
// memory." under functionName and answers its status.
template <class MakeOverlay>
OfxStatus InstallOverlay(const qvofx::QVOfxHelper& helper, const qvofx::QVOfxErrorHandler& errors,
                         const char* functionName, MakeOverlay make) {
  try {
    delete gColourOverlay;
    gColourOverlay = nullptr;
    gColourOverlay = make();
  } catch (PLErr code) {
    errors.postErrorMessage(nullptr, kOfxStatErrMemory, functionName, "Out of memory.");
    return helper.plErrToOfxStatus(code);
  }
  return kOfxStatOK;
}
// Deletes the library's overlay object.
void RemoveOverlay();

// Points an effect descriptor's overlay interact at overlayMainEntry when the library has an
// overlay object. A host that refuses it gets "Failed to set plugin overlay interact." under
// functionName and 1; else 0.
OfxStatus DescribeOverlay(const HostContext& host, const qvofx::QVOfxErrorHandler& errors,
                          OfxImageEffectHandle descriptor, const char* functionName);

// The interact entry given to the host: kOfxStatErrUnknown without an overlay object.
OfxStatus overlayMainEntry(const char* action, const void* handle, OfxPropertySetHandle inArgs,
                           OfxPropertySetHandle outArgs);

// The time of an interact action ("OfxPropTime" of its arguments; 0 when missing).
double InteractTime(const HostContext& host, OfxPropertySetHandle args);
// The pen position of a pen action; false when the arguments do not carry it.
bool PenPosition(const HostContext& host, OfxPropertySetHandle args, double* x, double* y);

// The image pixels, origin at the lower left, of a point held in the origin convention of a frame
// of frameSize; the renders mask exactly what CornerToCanvas draws.
void CornerToImage(int originKind, const double frameSize[2], double* x, double* y);
// Canvas position of a point held in image pixels of a frame of frameSize (origin kind of
// HostContext::imageOriginType or the effects' origin choice): the origin moved to the lower
// left, on Toxik the frame centred in the project, then the project offset added. The second
// function is its exact inverse.
void CornerToCanvas(const HostContext& host, int originKind, const double frameSize[2],
                    const double projectSize[2], const double projectOffset[2], double* x,
                    double* y);
void CanvasToCorner(const HostContext& host, int originKind, const double frameSize[2],
                    const double projectSize[2], const double projectOffset[2], double* x,
                    double* y);

// A line loop of 360 vertices around the origin, the angle step a single-precision constant a
// little below one degree.
void drawCircle(float radius);
// Lines from (-halfWidth, 0) to (halfWidth, 0) and from (0, -halfHeight) to (0, halfHeight).
void drawCross(float halfWidth, float halfHeight);
// A cross of half length size and a circle of that radius around the origin.
void drawHandle(double size);

} // namespace vantrel
