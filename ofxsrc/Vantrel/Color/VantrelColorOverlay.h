#pragma once
// The overlay of VantrelColor: draws the window being worked on (the target window, or the
// source window while the colour source is shown) as its two corner handles and the rectangle
// they span, and lets the user drag either corner. Every edit is written straight into the
// corner's parameter; a drag is one edit of the parameters.
//
// Corners are placed on the canvas through the image origin (the frame of clip 1 sized from its
// image), the project offset and, on Toxik, the project's centring; pen motion applies the exact
// inverse, so a corner follows the pen.
#include "ofxsrc/Vantrel/Common/ColourOverlay.h"

class VantrelColorPlugin;

// Half length of a corner's cross-hair and radius of its circle, in screen pixels.
inline constexpr int kColorHandleSize = 5;

// What one interact remembers: the corner being dragged, the corners' parameters and the frame
// size the corners are placed with.
class VantrelColorOverlayData : public vantrel::ColourOverlayRecord {
public:
  // In the order targetTopLeft, targetBottomRight, sourceBottomLeft, sourceTopRight.
  bool picked[4] = {false, false, false, false};
  OfxParamHandle cornerParam[4] = {};
  double boundsTime = 0.0;
  double sourceWidth = 0.0;
  double sourceHeight = 0.0;
  double halfWidth = 0.0;
  double halfHeight = 0.0;
};

class VantrelColorOverlay : public vantrel::ColourOverlay {
public:
  VantrelColorOverlay(int handleSize, HostContext* context, qvofx::QVOfxHelper* helper,
                      qvofx::QVOfxErrorHandler* errorHandler, VantrelColorPlugin* plugin)
      : ColourOverlay(handleSize, context, helper, errorHandler), plugin(plugin) {}

  OfxStatus createInstance(OfxImageEffectHandle effect, OfxInteractHandle interact) override;
  OfxStatus draw(OfxImageEffectHandle effect, OfxInteractHandle interact,
                 OfxPropertySetHandle args) override;
  OfxStatus penDown(OfxImageEffectHandle effect, OfxInteractHandle interact,
                    OfxPropertySetHandle args) override;
  OfxStatus penMotion(OfxImageEffectHandle effect, OfxInteractHandle interact,
                      OfxPropertySetHandle args) override;
  OfxStatus penUp(OfxImageEffectHandle effect, OfxInteractHandle interact,
                  OfxPropertySetHandle args) override;

  VantrelColorPlugin* plugin = nullptr;

private:
  // What draw and pen down share before they look at the corners.
  struct Frame {
    VantrelColorOverlayData* record = nullptr;
    double time = 0.0;
    double projectSize[2] = {0.0, 0.0};
    double projectOffset[2] = {0.0, 0.0};
    double pixelScale[2] = {1.0, 1.0};
    int originMode = 0;
    int first = 0; // the active pair: corners first and first + 1
  };
  // False when nothing is to be drawn or picked (overlay off, no record).
  bool begin(OfxImageEffectHandle effect, OfxInteractHandle interact, OfxPropertySetHandle args,
             bool refreshBounds, Frame* frame);
  // Canvas position of corner i at the frame's time.
  void cornerOnCanvas(const Frame& frame, int i, double* x, double* y) const;
  // The first picked corner of the active pair, or -1.
  int pickedCorner(OfxImageEffectHandle effect, const VantrelColorOverlayData& record) const;
};
