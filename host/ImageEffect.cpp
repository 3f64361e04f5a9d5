/*
 * Keeps effects and clips with their property sets and answers a plug-in's image effect suite
 * calls from them. Constructors declare the properties of the object's kind and then register its
 * handle, which the suite functions look up before they touch the object. Clips defined on a
 * descriptor reach an instance through copyDescriptor, and connect or connectFrames gives them
 * pixels. ClipGetImage then finds the image for a time and registers it with the effect's host,
 * which supplies the handle that ClipReleaseImage takes back. Image memory goes through the
 * current host instead.
 */
#include "ImageEffect.h"

#include "Handles.h"
#include "StandInHost.h"

namespace standin {

// ---- The properties of each kind of object ------------------------------------------------------
// Every object carries the standard's properties for its kind, with the host's defaults; the
// property suite answers any other name as unknown.

namespace {

void DeclareEffectDescriptor(PropertySet& p, const HostProfile& profile) {
  p.declareString(kOfxPropType, {kOfxTypeImageEffect}, true);
  p.declareString(kOfxPropLabel, {""});
  p.declareString(kOfxPropShortLabel, {""});
  p.declareString(kOfxPropLongLabel, {""});
  p.declareInt(kOfxPropVersion, {0});
  p.declareString(kOfxPropVersionLabel, {""});
  p.declareString(kOfxPropPluginDescription, {""});
  p.declareString(kOfxPluginPropFilePath, {""}, true);
  p.declareString(kOfxImageEffectPropSupportedContexts, {});
  p.declareString(kOfxImageEffectPropSupportedPixelDepths, {});
  p.declareString(kOfxImageEffectPluginPropGrouping, {""});
  p.declareInt(kOfxImageEffectPluginPropSingleInstance, {0});
  p.declareString(kOfxImageEffectPluginRenderThreadSafety, {kOfxImageEffectRenderInstanceSafe});
  p.declareInt(kOfxImageEffectPluginPropHostFrameThreading, {1});
  p.declarePointer(kOfxImageEffectPluginPropOverlayInteractV1, {nullptr});
  p.declareInt(kOfxImageEffectPropSupportsMultiResolution, {1});
  p.declareInt(kOfxImageEffectPropSupportsTiles, {1});
  p.declareInt(kOfxImageEffectPropTemporalClipAccess, {0});
  p.declareInt(kOfxImageEffectPluginPropFieldRenderTwiceAlways, {1});
  p.declareInt(kOfxImageEffectPropSupportsMultipleClipDepths, {0});
  p.declareInt(kOfxImageEffectPropSupportsMultipleClipPARs, {0});
  p.declareString(kOfxImageEffectPropClipPreferencesSlaveParam, {});
  p.declareInt(kOfxImageEffectInstancePropSequentialRender, {0});
  p.declareString(kOfxImageEffectPropOpenGLRenderSupported, {"false"});
  // Without a page the property is left out altogether, so a plug-in that asks for it gets the
  // answer for an unknown name and not an empty string.
  if (!profile.resolvePage.empty()) {
    p.declareString(kOfxImageEffectPropResolvePage, {profile.resolvePage}, true);
  }
  for (const auto& [name, status] : profile.refusedEffectProperties) p.refuseWrites(name, status);
}

// What an instance adds to its descriptor's properties.
void DeclareEffectInstance(PropertySet& p) {
  p.declareString(kOfxPropType, {kOfxTypeImageEffectInstance}, true);
  p.declareString(kOfxImageEffectPropContext, {""}, true);
  p.declarePointer(kOfxPropInstanceData, {nullptr});
  p.declareInt(kOfxPropIsInteractive, {0}, true);
  p.declareDouble(kOfxImageEffectPropProjectPixelAspectRatio, {1.0}, true);
  p.declareDouble(kOfxImageEffectInstancePropEffectDuration, {100.0}, true);
  p.declareDouble(kOfxImageEffectPropFrameRate, {24.0}, true);
  p.declareDouble(kOfxImageEffectPropProjectSize, {1920.0, 1080.0}, true);
  p.declareDouble(kOfxImageEffectPropProjectOffset, {0.0, 0.0}, true);
  p.declareDouble(kOfxImageEffectPropProjectExtent, {1920.0, 1080.0}, true);
}

void DeclareClipDescriptor(PropertySet& p, const std::string& name) {
  p.declareString(kOfxPropType, {kOfxTypeClip}, true);
  p.declareString(kOfxPropName, {name}, true);
  p.declareString(kOfxPropLabel, {name});
  p.declareString(kOfxPropShortLabel, {name});
  p.declareString(kOfxPropLongLabel, {name});
  p.declareString(kOfxImageEffectPropSupportedComponents, {});
  p.declareInt(kOfxImageEffectPropTemporalClipAccess, {0});
  p.declareInt(kOfxImageClipPropOptional, {0});
  p.declareString(kOfxImageClipPropFieldExtraction, {kOfxImageFieldDoubled});
  p.declareInt(kOfxImageClipPropIsMask, {0});
  p.declareInt(kOfxImageEffectPropSupportsTiles, {1});
}

// What a clip of an instance adds; all of it is the host's to say.
void DeclareClipInstance(PropertySet& p, bool output) {
  // The output counts as connected from the start, an input only once updateImageProperties has
  // seen an image. Depth and components stay at none until then for both.
  p.declareInt(kOfxImageClipPropConnected, {output ? 1 : 0}, true);
  p.declareString(kOfxImageEffectPropPixelDepth, {kOfxBitDepthNone}, true);
  p.declareString(kOfxImageEffectPropComponents, {kOfxImageComponentNone}, true);
  p.declareString(kOfxImageClipPropUnmappedPixelDepth, {kOfxBitDepthNone}, true);
  p.declareString(kOfxImageClipPropUnmappedComponents, {kOfxImageComponentNone}, true);
  p.declareString(kOfxImageEffectPropPreMultiplication, {kOfxImagePreMultiplied}, true);
  p.declareDouble(kOfxImagePropPixelAspectRatio, {1.0}, true);
  p.declareDouble(kOfxImageEffectPropFrameRate, {24.0}, true);
  p.declareDouble(kOfxImageEffectPropFrameRange, {0.0, 100.0}, true);
  p.declareDouble(kOfxImageEffectPropUnmappedFrameRate, {24.0}, true);
  p.declareDouble(kOfxImageEffectPropUnmappedFrameRange, {0.0, 100.0}, true);
  p.declareString(kOfxImageClipPropFieldOrder, {kOfxImageFieldNone}, true);
  p.declareInt(kOfxImageClipPropContinuousSamples, {0}, true);
}

} // namespace

// ---- Clip ---------------------------------------------------------------------------------------

Clip::Clip(ImageEffect* effect, std::string name)
    : effect_(effect), name_(std::move(name)), props_("clip") {
  DeclareClipDescriptor(props_, name_);
  // The effect's constructor has finished before defineClip makes clips, so its kind is settled
  // here. A clip with no effect gets the descriptor's properties alone.
  if (effect_ && effect_->isInstance()) DeclareClipInstance(props_, isOutput());
  // Registered last, once the properties are in place, because from here on the clip can be found
  // by its handle.
  Registry<Clip>().add(this);
}

// The destructor body runs before the members go, so the handle stops resolving while the clip is
// still whole.
Clip::~Clip() { Registry<Clip>().remove(this); }

Clip* Clip::FromHandle(OfxImageClipHandle handle) {
  return handle ? Registry<Clip>().find(handle) : nullptr;
}

// Restates what the clip reports after its images change; mapped and unmapped values both come
// from the sample. Without a sample an input becomes unconnected, the output stays connected, and
// the other values remain those set before.
void Clip::updateImageProperties(const ImageBuffer* sample) {
  const bool connected = sample != nullptr || isOutput();
  props_.declareInt(kOfxImageClipPropConnected, {connected ? 1 : 0}, true);
  if (!sample) return;
  props_.declareString(kOfxImageEffectPropPixelDepth, {sample->depth}, true);
  props_.declareString(kOfxImageEffectPropComponents, {sample->components}, true);
  props_.declareString(kOfxImageClipPropUnmappedPixelDepth, {sample->depth}, true);
  props_.declareString(kOfxImageClipPropUnmappedComponents, {sample->components}, true);
  props_.declareString(kOfxImageEffectPropPreMultiplication, {sample->premultiplication}, true);
  props_.declareDouble(kOfxImagePropPixelAspectRatio, {sample->pixelAspectRatio}, true);
}

// Drops the frames, as connectFrames drops the single image, so the two are never held together
// and imageAt has no conflict to settle.
void Clip::connect(std::shared_ptr<ImageBuffer> image) {
  frames_.clear();
  image_ = std::move(image);
  updateImageProperties(image_.get());
}

void Clip::connectFrames(std::map<double, std::shared_ptr<ImageBuffer>> frames) {
  image_.reset();
  frames_ = std::move(frames);
  // The map is ordered by time, so the earliest frame speaks for the depth, components and aspect
  // ratio of the whole clip. Frames at 3, 1 and 2 report the properties of frame 1 and the range 1
  // to 3.
  updateImageProperties(frames_.empty() ? nullptr : frames_.begin()->second.get());
  if (!frames_.empty()) {
    props_.declareDouble(kOfxImageEffectPropFrameRange,
                         {frames_.begin()->first, frames_.rbegin()->first}, true);
  }
}

void Clip::disconnect() { connect(nullptr); }

bool Clip::connected() const { return props_.intValue(kOfxImageClipPropConnected) != 0; }

std::shared_ptr<ImageBuffer> Clip::imageAt(double time) const {
  if (image_) return image_;
  // Times are matched exactly: with frames at 1.0 and 2.0, a time of 1.5 finds nothing.
  auto it = frames_.find(time);
  return it == frames_.end() ? nullptr : it->second;
}

// Returns a copy made under the lock, so the caller can walk it while other threads go on
// recording fetches.
std::vector<double> Clip::fetchedTimes() const {
  std::lock_guard<std::mutex> lock(fetchedMutex_);
  return fetched_;
}

void Clip::clearFetchedTimes() {
  std::lock_guard<std::mutex> lock(fetchedMutex_);
  fetched_.clear();
}

void Clip::recordFetch(double time) {
  std::lock_guard<std::mutex> lock(fetchedMutex_);
  fetched_.push_back(time);
}

// ---- ImageEffect --------------------------------------------------------------------------------

ImageEffect::ImageEffect(Host* host, bool instance)
    : host_(host), instance_(instance), props_("effect"), params_(!instance) {
  DeclareEffectDescriptor(props_, host ? host->profile() : HostProfile());
  if (instance) DeclareEffectInstance(props_);
  // Only the address is kept, so the host's profile must stay alive for as long as the parameters
  // use it.
  if (host) params_.profile = &host->profile();
  Registry<ImageEffect>().add(this);
}

// Takes out the effect's own handle first; the clips follow as clips_ is destroyed, each removing
// its own.
ImageEffect::~ImageEffect() { Registry<ImageEffect>().remove(this); }

ImageEffect* ImageEffect::FromHandle(const void* handle) {
  return handle ? Registry<ImageEffect>().find(handle) : nullptr;
}

Clip* ImageEffect::clip(const std::string& name) const {
  for (const auto& c : clips_) {
    if (c->name() == name) return c.get();
  }
  return nullptr;
}

Clip* ImageEffect::defineClip(const std::string& name) {
  // A repeated name gives null and leaves the first clip alone; ClipDefine turns that into
  // kOfxStatErrExists.
  if (clip(name)) return nullptr;
  // Each clip has its own allocation, so its address, which is also its handle, survives the
  // growth of the vector.
  clips_.push_back(std::make_unique<Clip>(this, name));
  return clips_.back().get();
}

void ImageEffect::copyDescriptor(const ImageEffect& descriptor) {
  props_.copyFrom(descriptor.props_);
  // The copy comes from a descriptor, so an instance has to state its own type again afterwards.
  if (instance_) props_.declareString(kOfxPropType, {kOfxTypeImageEffectInstance}, true);
  for (const auto& d : descriptor.clips_) {
    // The new clip is of this effect's own kind, so in an instance it has the instance properties
    // before the descriptor's are copied in. A clip already defined here is skipped and keeps its
    // properties.
    Clip* c = defineClip(d->name());
    if (c) c->properties().copyFrom(d->properties());
  }
  if (instance_) {
    params_.instantiateFrom(descriptor.params_);
  } else {
    for (const auto& d : descriptor.params_.params()) {
      Param* p = params_.define(&d->type(), d->name());
      if (p) p->properties().copyFrom(d->properties());
    }
  }
}

// ---- The suite ----------------------------------------------------------------------------------

namespace {

OfxStatus GetPropertySet(OfxImageEffectHandle imageEffect, OfxPropertySetHandle* propHandle) {
  ImageEffect* e = ImageEffect::FromHandle(imageEffect);
  if (!e) return kOfxStatErrBadHandle;
  if (!propHandle) return kOfxStatErrValue;
  *propHandle = e->properties().handle();
  return kOfxStatOK;
}

OfxStatus GetParamSet(OfxImageEffectHandle imageEffect, OfxParamSetHandle* paramSet) {
  ImageEffect* e = ImageEffect::FromHandle(imageEffect);
  if (!e) return kOfxStatErrBadHandle;
  if (!paramSet) return kOfxStatErrValue;
  *paramSet = e->params().handle();
  return kOfxStatOK;
}

OfxStatus ClipDefine(OfxImageEffectHandle imageEffect, const char* name,
                     OfxPropertySetHandle* propertySet) {
  ImageEffect* e = ImageEffect::FromHandle(imageEffect);
  // Clips are defined while describing, so an instance is refused just like a bad handle.
  if (!e || e->isInstance()) return kOfxStatErrBadHandle;
  if (!name) return kOfxStatErrValue;
  Clip* c = e->defineClip(name);
  if (!c) return kOfxStatErrExists;
  if (propertySet) *propertySet = c->properties().handle();
  return kOfxStatOK;
}

OfxStatus ClipGetHandle(OfxImageEffectHandle imageEffect, const char* name,
                        OfxImageClipHandle* clip, OfxPropertySetHandle* propertySet) {
  ImageEffect* e = ImageEffect::FromHandle(imageEffect);
  if (!e) return kOfxStatErrBadHandle;
  Clip* c = name ? e->clip(name) : nullptr;
  if (!c) return kOfxStatErrUnknown;
  if (clip) *clip = c->handle();
  if (propertySet) *propertySet = c->properties().handle();
  return kOfxStatOK;
}

OfxStatus ClipGetPropertySet(OfxImageClipHandle clip, OfxPropertySetHandle* propHandle) {
  Clip* c = Clip::FromHandle(clip);
  if (!c) return kOfxStatErrBadHandle;
  if (!propHandle) return kOfxStatErrValue;
  *propHandle = c->properties().handle();
  return kOfxStatOK;
}

// The region is ignored: the lookup goes by time alone, and the whole image is registered.
OfxStatus ClipGetImage(OfxImageClipHandle clip, OfxTime time, const OfxRectD* /*region*/,
                       OfxPropertySetHandle* imageHandle) {
  Clip* c = Clip::FromHandle(clip);
  if (!c || !c->effect()->isInstance()) return kOfxStatErrBadHandle;
  if (!imageHandle) return kOfxStatErrValue;
  *imageHandle = nullptr;
  // Recorded before the status and the image are checked, so that refused and empty fetches are
  // listed too. The result is already null by now, so those failures leave no stale handle behind.
  c->recordFetch(time);
  if (c->fetchStatus != kOfxStatOK) return c->fetchStatus;
  std::shared_ptr<ImageBuffer> image = c->imageAt(time);
  if (!image) return kOfxStatFailed;
  *imageHandle = c->effect()->host()->registerImage(std::move(image), c, time);
  return kOfxStatOK;
}

// The call names only the image, not the effect or host it came from, hence a static function that
// needs no host.
OfxStatus ClipReleaseImage(OfxPropertySetHandle imageHandle) {
  return Host::ReleaseImageOfAnyHost(imageHandle);
}

// Looks at the image for that time without recording a fetch. An image at (10, 20) of 100 x 50
// pixels gives 10, 20, 110, 70. An output without an image gives the project extent, 1920 x 1080
// by default; an input without one gives an empty rectangle, still with kOfxStatOK.
OfxStatus ClipGetRegionOfDefinition(OfxImageClipHandle clip, OfxTime time, OfxRectD* bounds) {
  Clip* c = Clip::FromHandle(clip);
  if (!c) return kOfxStatErrBadHandle;
  if (!bounds) return kOfxStatErrValue;
  *bounds = {0.0, 0.0, 0.0, 0.0};
  std::shared_ptr<ImageBuffer> image = c->imageAt(time);
  if (image) {
    const OfxRectI b = image->bounds();
    *bounds = {double(b.x1), double(b.y1), double(b.x2), double(b.y2)};
  } else if (c->isOutput()) {
    const PropertySet& e = c->effect()->properties();
    *bounds = {0.0, 0.0, e.doubleValue(kOfxImageEffectPropProjectExtent, 0),
               e.doubleValue(kOfxImageEffectPropProjectExtent, 1)};
  }
  return kOfxStatOK;
}

// Returns a flag and not a status, so a bad handle cannot be reported: the current host is asked
// instead, and with no host the answer is 0, carry on.
int Abort(OfxImageEffectHandle imageEffect) {
  ImageEffect* e = ImageEffect::FromHandle(imageEffect);
  Host* host = e ? e->host() : Host::Current();
  return host ? host->pollAbort() : 0;
}

// The instance is unused. Free, lock and unlock receive only a memory handle, so all four memory
// calls go to whichever host is current at the time.
OfxStatus ImageMemoryAlloc(OfxImageEffectHandle /*instance*/, size_t nBytes,
                           OfxImageMemoryHandle* memoryHandle) {
  Host* host = Host::Current();
  return host ? host->imageMemoryAlloc(nBytes, memoryHandle) : kOfxStatErrBadHandle;
}

OfxStatus ImageMemoryFree(OfxImageMemoryHandle memoryHandle) {
  Host* host = Host::Current();
  return host ? host->imageMemoryFree(memoryHandle) : kOfxStatErrBadHandle;
}

OfxStatus ImageMemoryLock(OfxImageMemoryHandle memoryHandle, void** returnedPtr) {
  Host* host = Host::Current();
  return host ? host->imageMemoryLock(memoryHandle, returnedPtr) : kOfxStatErrBadHandle;
}

OfxStatus ImageMemoryUnlock(OfxImageMemoryHandle memoryHandle) {
  Host* host = Host::Current();
  return host ? host->imageMemoryUnlock(memoryHandle) : kOfxStatErrBadHandle;
}

// Filled by position, in the order of the standard's struct. ImageMemoryFree and ImageMemoryUnlock
// have the same signature, so the compiler would not notice the two exchanged.
const OfxImageEffectSuiteV1 kImageEffectSuite = {
    GetPropertySet,
    GetParamSet,
    ClipDefine,
    ClipGetHandle,
    ClipGetPropertySet,
    ClipGetImage,
    ClipReleaseImage,
    ClipGetRegionOfDefinition,
    Abort,
    ImageMemoryAlloc,
    ImageMemoryFree,
    ImageMemoryLock,
    ImageMemoryUnlock,
};

} // namespace

// The table is constant and lasts as long as the code is loaded, so the pointer can be kept and
// shared between hosts.
const OfxImageEffectSuiteV1* ImageEffectSuite() { return &kImageEffectSuite; }

} // namespace standin
