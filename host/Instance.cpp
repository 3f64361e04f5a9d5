// An effect instance of the stand-in host: the render-time and editing actions a host sends it,
// with the arguments the standard gives them.
#include "Instance.h"

#include "Overlay.h"
#include "StandInHost.h"

namespace standin {

namespace {

// Puts the four edges in the order x1, y1, x2, y2, the same order regionOfDefinition uses when it
// reads the vector back.
void SetRect(PropertySet& p, const char* name, const OfxRectD& r) {
  p.declareDouble(name, {r.x1, r.y1, r.x2, r.y2});
}

} // namespace

// The instance gets an ImageEffect of its own, filled from the descriptor, so values set on it
// later belong to this instance. It keeps a reference to the plugin, which therefore has to
// outlive it. Construction sends nothing to the effect; create() does that.
Instance::Instance(Plugin& plugin, const ImageEffect& descriptor, const std::string& context)
    : plugin_(plugin), context_(context),
      effect_(std::make_unique<ImageEffect>(&plugin.host(), true)) {
  effect_->copyDescriptor(descriptor);
  effect_->properties().declareString(kOfxImageEffectPropContext, {context}, true);
}

// Runs before the members are torn down, so effect_ and its handle still exist while the effect
// handles the destroy action. An instance whose create action failed, or that was destroyed by
// hand, sends nothing here.
Instance::~Instance() {
  if (created_) destroy();
}

// The offset is zero and the extent equals the size, so the project runs from (0, 0) to (width,
// height). With no connected input, render falls back on the size and regionOfDefinition on the
// extent, so both have to be set together.
void Instance::setProjectSize(int width, int height) {
  PropertySet& p = effect_->properties();
  p.declareDouble(kOfxImageEffectPropProjectSize, {double(width), double(height)}, true);
  p.declareDouble(kOfxImageEffectPropProjectOffset, {0.0, 0.0}, true);
  p.declareDouble(kOfxImageEffectPropProjectExtent, {double(width), double(height)}, true);
}

OfxStatus Instance::send(const char* action, PropertySet* inArgs, PropertySet* outArgs) {
  return plugin_.action(action, effect_->handle(), inArgs, outArgs);
}

OfxStatus Instance::create() {
  const OfxStatus status = send(kOfxActionCreateInstance, nullptr, nullptr);
  // A default reply counts as success, because an effect may leave this action unhandled. Any
  // other status leaves created_ false, and then no destroy action follows.
  if (status == kOfxStatOK || status == kOfxStatReplyDefault) created_ = true;
  return status;
}

OfxStatus Instance::destroy() {
  if (!created_) return kOfxStatOK;
  // Cleared before the action goes out, whatever the effect replies, so a second call or the
  // destructor can't send it twice.
  created_ = false;
  return send(kOfxActionDestroyInstance, nullptr, nullptr);
}

// Walks the clips in the order effect_ keeps them and returns the first connected one that isn't
// the output, or null. Render, region of definition and clip preferences take their defaults from
// this clip.
Clip* Instance::firstConnectedInput() const {
  for (const auto& c : effect_->clips()) {
    if (!c->isOutput() && c->connected()) return c.get();
  }
  return nullptr;
}

// Sends one render action after making sure there is an output image and that it is connected to
// the output clip. An effect without an output clip gets kOfxStatErrUnknown, and a failed
// allocation kOfxStatErrValue; in both cases the effect is not called.
OfxStatus Instance::render(double time, const OfxRectI* window, double scale, const char* field) {
  Clip* outputClip = clip(kOfxImageEffectOutputClipName);
  if (!outputClip) return kOfxStatErrUnknown;
  // An image made here stays in output_ and is used again by later renders, whatever window they
  // ask for. Call setOutput with a null pointer to have the next render allocate a new one.
  if (!output_) {
    Clip* input = firstConnectedInput();
    std::shared_ptr<ImageBuffer> sample = input ? input->imageAt(time) : nullptr;
    OfxRectI area{0, 0, 0, 0};
    // The area comes from the window if there is one, then from the input image at this time, then
    // from the project size. A 1920 by 1080 project with no input image gives {0, 0, 1920, 1080}.
    if (window) {
      area = *window;
    } else if (sample) {
      area = sample->bounds();
    } else {
      const PropertySet& p = effect_->properties();
      area = {0, 0, int(p.doubleValue(kOfxImageEffectPropProjectSize, 0)),
              int(p.doubleValue(kOfxImageEffectPropProjectSize, 1))};
    }
    // Width and height are differences of edges, and the origin is passed separately, so a window
    // need not start at zero: {10, 20, 110, 70} makes a 100 by 50 image whose corner is at (10,
    // 20). Without an input image the format is 8-bit RGBA.
    output_ = ImageBuffer::Create(
        area.x2 - area.x1, area.y2 - area.y1, sample ? sample->depth : kOfxBitDepthByte,
        sample ? sample->components : kOfxImageComponentRGBA, 0, false, area.x1, area.y1);
    if (!output_) return kOfxStatErrValue;
  }
  // Connected on every render, before the action goes out, since setOutput may have swapped the
  // image since the last one and the effect reaches its destination through this clip.
  outputClip->connect(output_);
  const OfxRectI w = window ? *window : output_->bounds();
  effect_->renderScale[0] = scale;
  effect_->renderScale[1] = scale;
  // Plain parameter reads take their time from the parameter set and not from the action's
  // arguments, so it has to match the time rendered.
  setTime(time);
  PropertySet in("render arguments");
  in.declareDouble(kOfxPropTime, {time});
  in.declareString(kOfxImageEffectPropFieldToRender, {field ? field : kOfxImageFieldNone});
  in.declareInt(kOfxImageEffectPropRenderWindow, {w.x1, w.y1, w.x2, w.y2});
  in.declareDouble(kOfxImageEffectPropRenderScale, {scale, scale});
  in.declareInt(kOfxImageEffectPropSequentialRenderStatus, {0});
  in.declareInt(kOfxImageEffectPropInteractiveRenderStatus, {0});
  in.declareInt(kOfxImageEffectPropRenderQualityDraft, {0});
  return send(kOfxImageEffectActionRender, &in, nullptr);
}

// Asks the effect for its region, with a default already in the results. An effect that replies by
// default, or leaves the property alone, thus yields the input's region or the project's. The rod
// argument may be null when only the status matters.
OfxStatus Instance::regionOfDefinition(double time, OfxRectD* rod, double scale) {
  PropertySet in("region of definition arguments");
  in.declareDouble(kOfxPropTime, {time});
  in.declareDouble(kOfxImageEffectPropRenderScale, {scale, scale});
  OfxRectD preset{0, 0, 0, 0};
  Clip* input = firstConnectedInput();
  if (input) {
    ImageEffectSuite()->clipGetRegionOfDefinition(input->handle(), time, &preset);
  } else {
    const PropertySet& p = effect_->properties();
    preset = {0, 0, p.doubleValue(kOfxImageEffectPropProjectExtent, 0),
              p.doubleValue(kOfxImageEffectPropProjectExtent, 1)};
  }
  PropertySet out("region of definition results");
  SetRect(out, kOfxImageEffectPropRegionOfDefinition, preset);
  const OfxStatus status = send(kOfxImageEffectActionGetRegionOfDefinition, &in, &out);
  if (rod) {
    // Converts the result only when it still has four numbers; otherwise the caller gets the
    // default computed above. This is done whatever the status, so callers should look at the
    // status as well.
    const std::vector<double> r = out.doubles(kOfxImageEffectPropRegionOfDefinition);
    *rod = r.size() == 4 ? OfxRectD{r[0], r[1], r[2], r[3]} : preset;
  }
  return status;
}

// Results go into the caller's set, or into a local one that is dropped when outArgs is null. The
// effect sees the same action either way.
OfxStatus Instance::framesNeeded(double time, PropertySet* outArgs) {
  PropertySet in("frames needed arguments");
  in.declareDouble(kOfxPropTime, {time});
  PropertySet local("frames needed results");
  PropertySet& out = outArgs ? *outArgs : local;
  for (const auto& c : effect_->clips()) {
    // The property name is built per clip, by adding the clip's name to a common prefix. The
    // default range {time, time} asks for just the current frame of each input.
    if (!c->isOutput()) out.declareDouble(kOfxImageClipPropFrameRange_ + c->name(), {time, time});
  }
  return send(kOfxImageEffectActionGetFramesNeeded, &in, &out);
}

// Asks whether the render could be replaced by a clip's image. Both out-pointers are optional and
// are filled whatever the status, so the status decides whether they mean anything.
OfxStatus Instance::isIdentity(double time, const OfxRectI& window, std::string* clipName,
                               double* identityTime, double scale, const char* field) {
  PropertySet in("is identity arguments");
  in.declareDouble(kOfxPropTime, {time});
  in.declareString(kOfxImageEffectPropFieldToRender, {field ? field : kOfxImageFieldNone});
  in.declareInt(kOfxImageEffectPropRenderWindow, {window.x1, window.y1, window.x2, window.y2});
  in.declareDouble(kOfxImageEffectPropRenderScale, {scale, scale});
  PropertySet out("is identity results");
  out.declareString(kOfxPropName, {""});
  // Starts at the asked time, so an effect that names a clip but sets no time means the same
  // frame.
  out.declareDouble(kOfxPropTime, {time});
  const OfxStatus status = send(kOfxImageEffectActionIsIdentity, &in, &out);
  if (clipName) *clipName = out.stringValue(kOfxPropName);
  if (identityTime) *identityTime = out.doubleValue(kOfxPropTime, 0, time);
  return status;
}

// Fills in the host's defaults for each clip and for the output, then lets the effect change them.
// As in framesNeeded, a null outArgs sends the action with a local set that is dropped afterwards.
// The results are only handed back; this method applies nothing to the clips.
OfxStatus Instance::clipPreferences(PropertySet* outArgs) {
  PropertySet local("clip preferences results");
  PropertySet& out = outArgs ? *outArgs : local;
  Clip* input = firstConnectedInput();
  for (const auto& c : effect_->clips()) {
    // The output starts with the format of the first connected input, so a plain filter keeps its
    // source's depth and components. Inputs, and the output when nothing is connected, start from
    // their own properties.
    const PropertySet& source = c->isOutput() && input ? input->properties() : c->properties();
    out.declareString(kOfxImageClipPropComponents_ + c->name(),
                      {source.stringValue(kOfxImageEffectPropComponents)});
    out.declareString(kOfxImageClipPropDepth_ + c->name(),
                      {source.stringValue(kOfxImageEffectPropPixelDepth)});
    out.declareDouble(kOfxImageClipPropPAR_ + c->name(),
                      {source.doubleValue(kOfxImagePropPixelAspectRatio, 0, 1.0)});
  }
  out.declareDouble(kOfxImageEffectPropFrameRate, {24.0});
  out.declareString(kOfxImageClipPropFieldOrder, {kOfxImageFieldNone});
  // A caller acting as a host with its own default for the output (its inputs' state) keeps it.
  if (!out.has(kOfxImageEffectPropPreMultiplication)) {
    out.declareString(kOfxImageEffectPropPreMultiplication, {kOfxImagePreMultiplied});
  }
  out.declareInt(kOfxImageClipPropContinuousSamples, {0});
  out.declareInt(kOfxImageEffectFrameVarying, {0});
  return send(kOfxImageEffectActionGetClipPreferences, nullptr, &out);
}

namespace {

// Shared by the begin and end actions, so the same call arguments describe the sequence
// identically to both. The interactive flag feeds two properties, which therefore can't disagree.
PropertySet SequenceArgs(double first, double last, double step, bool interactive, double scale) {
  PropertySet in("sequence render arguments");
  in.declareDouble(kOfxImageEffectPropFrameRange, {first, last});
  in.declareDouble(kOfxImageEffectPropFrameStep, {step});
  in.declareInt(kOfxPropIsInteractive, {interactive ? 1 : 0});
  in.declareDouble(kOfxImageEffectPropRenderScale, {scale, scale});
  in.declareInt(kOfxImageEffectPropSequentialRenderStatus, {0});
  in.declareInt(kOfxImageEffectPropInteractiveRenderStatus, {interactive ? 1 : 0});
  return in;
}

} // namespace

// Sends only the opening bracket. The caller renders the frames itself and then calls
// endSequenceRender with the same arguments; nothing here tracks whether a sequence is open.
OfxStatus Instance::beginSequenceRender(double first, double last, double step, bool interactive,
                                        double scale) {
  PropertySet in = SequenceArgs(first, last, step, interactive, scale);
  return send(kOfxImageEffectActionBeginSequenceRender, &in, nullptr);
}

OfxStatus Instance::endSequenceRender(double first, double last, double step, bool interactive,
                                      double scale) {
  PropertySet in = SequenceArgs(first, last, step, interactive, scale);
  return send(kOfxImageEffectActionEndSequenceRender, &in, nullptr);
}

// Sends the bare action without the begin and end bracket, which userSetParam adds around it. Null
// strings are replaced before they reach the property set, as a std::string can't be built from a
// null pointer.
OfxStatus Instance::instanceChanged(const char* reason, const char* type, const char* name,
                                    double time, double scale) {
  PropertySet in("instance changed arguments");
  in.declareString(kOfxPropType, {type ? type : ""});
  in.declareString(kOfxPropName, {name ? name : ""});
  in.declareString(kOfxPropChangeReason, {reason ? reason : ""});
  in.declareDouble(kOfxPropTime, {time});
  in.declareDouble(kOfxImageEffectPropRenderScale, {scale, scale});
  // Set before the action, so plain parameter reads in the effect's handler see the values at the
  // time of the change.
  setTime(time);
  return send(kOfxActionInstanceChanged, &in, nullptr);
}

// The value is stored before any action is sent, so the effect already reads the new one in its
// handlers. An unknown name or a refused value returns early and sends nothing.
OfxStatus Instance::userSetParam(const std::string& name, const ParamValue& value, double time) {
  Param* p = param(name);
  if (!p) return kOfxStatErrUnknown;
  const standin::ParamTypeInfo& type = p->type();
  // Groups, pages and push buttons have dimension 0 and hold no value. Numeric types need exactly
  // one number per component: an RGB parameter takes three, and four are refused. Later reads
  // index the numbers by dimension and rely on this.
  if (type.dimension == 0 ||
      (!type.text && value.numbers.size() != static_cast<size_t>(type.dimension))) {
    return kOfxStatErrValue;
  }
  // A parameter without keys stays constant, and time then only goes into the action. One that has
  // keys gets a key at the given time, replacing a key already there.
  if (p->keys().empty()) {
    p->setValue(value);
  } else {
    p->setKey(time, value);
  }
  PropertySet reason("instance changed bracket");
  reason.declareString(kOfxPropChangeReason, {kOfxChangeUserEdited});
  // The replies to the begin and end actions are ignored; the caller gets the status of the change
  // itself. The end action is sent even when the change fails, so the bracket is closed.
  send(kOfxActionBeginInstanceChanged, &reason, nullptr);
  const OfxStatus status =
      instanceChanged(kOfxChangeUserEdited, kOfxTypeParameter, name.c_str(), time);
  send(kOfxActionEndInstanceChanged, &reason, nullptr);
  return status;
}

OfxStatus Instance::purgeCaches() {
  const OfxStatus status = send(kOfxActionPurgeCaches, nullptr, nullptr);
  // What the effect gave back goes back to the system too, as a host under memory pressure lets
  // its own cache go.
  plugin_.host().releaseCachedMemory();
  return status;
}
OfxStatus Instance::syncPrivateData() { return send(kOfxActionSyncPrivateData, nullptr, nullptr); }

// Status is redirected to a local when the caller passes none, so the steps below can write it
// without testing. The overlay keeps a reference to this instance and must be destroyed before it.
std::unique_ptr<Overlay> Instance::createOverlay(OfxStatus* status) {
  OfxStatus dummy;
  if (!status) status = &dummy;
  if (!plugin_.host().profile().supportsOverlays) {
    *status = kOfxStatErrMissingHostFeature;
    return nullptr;
  }
  auto entry = reinterpret_cast<OfxPluginEntryPoint*>(
      effect_->properties().pointerValue(kOfxImageEffectPluginPropOverlayInteractV1));
  if (!entry) {
    *status = kOfxStatReplyDefault;
    return nullptr;
  }
  // Describe has to succeed before create is sent. On an early return the overlay is destroyed,
  // and its destructor sends a destroy action only if create had succeeded.
  auto overlay = std::make_unique<Overlay>(*this, entry);
  *status = overlay->describe();
  if (*status != kOfxStatOK && *status != kOfxStatReplyDefault) return nullptr;
  *status = overlay->create();
  if (*status != kOfxStatOK && *status != kOfxStatReplyDefault) return nullptr;
  return overlay;
}

} // namespace standin
