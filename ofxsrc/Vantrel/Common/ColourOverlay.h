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
#include "image/core/QVMem.h"
#include "platform/ofx/ofx.h"

namespace vantrel {

// The record of one interact instance, kept in the interact's "OfxPropInstanceData" and deleted
// by the shared destroy-instance handler.
class ColourOverlayRecord : public QVMem {
public:
  virtual ~ColourOverlayRecord() = default;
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

// The interact entry given to the host: kOfxStatErrUnknown without an overlay object.
OfxStatus overlayMainEntry(const char* action, const void* handle, OfxPropertySetHandle inArgs,
                           OfxPropertySetHandle outArgs);

// A line loop of 360 vertices around the origin, the angle step a single-precision constant a
// little below one degree.
void drawCircle(float radius);
// A cross of half length size and a circle of that radius around the origin.
void drawHandle(double size);

} // namespace vantrel
