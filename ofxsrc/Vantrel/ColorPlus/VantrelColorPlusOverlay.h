#pragma once
// The overlay of VantrelColorPlus: draws the mask shape of the side being viewed (the Source in
// the Result and Source views, the Reference in the Reference view) and lets the user drag it.
// A circle moves when dragged anywhere but its rim and changes its radius when dragged by the
// rim; the corners of a window (top left and bottom right) or of a four-point region are dragged
// one at a time. Every edit is written straight into the shape's parameters.
//
// Corners hold image pixels of the Source frame; the circle's centre and radius are fractions
// of the reference frame fitted into the Source frame. Both are placed on the canvas through the
// host's origin kind, the project offset and (on Toxik) the project's centring, and pen motion
// applies the exact inverse, so a drag moves a shape by the pen's displacement.
#include "framework/EffectParams.h"
#include "ofxsrc/Vantrel/Common/ColourOverlay.h"

class VantrelColorPlusInstanceData;

// Half length of a corner handle's cross and radius of its circle, in screen pixels.
inline constexpr int kOverlayHandleSize = 5;

// What one interact remembers: the drag in progress and the parameters it works on.
class VantrelColorPlusOverlayData : public vantrel::ColourOverlayRecord {
public:
  bool movingCircle = false;
  bool resizingCircle = false;
  bool pickedCorner[4] = {false, false, false, false};
  double frameWidth = 0.0;
  double frameHeight = 0.0;
  double frameSide = 0.0;
  double penStartX = 0.0;
  double penStartY = 0.0;
  double centerStartX = 0.0;
  double centerStartY = 0.0;
  double radiusStart = 0.0;
  OfxParamHandle displayParam = nullptr;
  OfxParamHandle srcShapeParam = nullptr;
  OfxParamHandle refShapeParam = nullptr;
  OfxParamHandle srcCenterXParam = nullptr;
  OfxParamHandle srcCenterYParam = nullptr;
  OfxParamHandle srcRadiusParam = nullptr;
  OfxParamHandle srcCornerParam[4] = {};
  OfxParamHandle refCenterXParam = nullptr;
  OfxParamHandle refCenterYParam = nullptr;
  OfxParamHandle refRadiusParam = nullptr;
  OfxParamHandle refCornerParam[4] = {};
};

class VantrelColorPlusOverlay : public vantrel::ColourOverlay {
public:
  using ColourOverlay::ColourOverlay;

  OfxStatus createInstance(OfxImageEffectHandle effect, OfxInteractHandle interact) override;
  OfxStatus draw(OfxImageEffectHandle effect, OfxInteractHandle interact,
                 OfxPropertySetHandle args) override;
  OfxStatus penDown(OfxImageEffectHandle effect, OfxInteractHandle interact,
                    OfxPropertySetHandle args) override;
  OfxStatus penMotion(OfxImageEffectHandle effect, OfxInteractHandle interact,
                      OfxPropertySetHandle args) override;
  OfxStatus penUp(OfxImageEffectHandle effect, OfxInteractHandle interact,
                  OfxPropertySetHandle args) override;

  // Refreshes the input sizes (canvas units) and the disabled flag in the instance data.
  void updateInputDimensions(OfxImageEffectHandle effect, double time);
  // Sets the factor from image pixels to canvas units in the instance data.
  void updateImageScale(OfxPropertySetHandle args, OfxImageEffectHandle effect);

private:
  // What draw and pen down share before they look at the shape.
  struct Frame {
    VantrelColorPlusInstanceData* data = nullptr;
    VantrelColorPlusOverlayData* record = nullptr;
    double time = 0.0;
    double projectSize[2] = {0.0, 0.0};
    double projectOffset[2] = {0.0, 0.0};
    double pixelScale[2] = {1.0, 1.0};
    bool sourceSide = true;
  };
  // False when nothing is to be drawn or picked (overlay off, no record, disabled input).
  bool begin(OfxImageEffectHandle effect, OfxInteractHandle interact, OfxPropertySetHandle args,
             Frame* frame, bool storeShape);
  // Opens the edit block of a drag.
  void beginDrag(VantrelColorPlusOverlayData& record, const qvofx::EffectParams& params) const;
  CanvasCircle circleOnCanvas(const VantrelColorPlusInstanceData& data, const Frame& frame,
                              const qvofx::EffectParams& params, bool sourceSide) const;
};
