#pragma once
// An effect instance of a plug-in in the stand-in host (StandInHost.h).
#include <memory>
#include <string>

#include "ImageEffect.h"
#include "Params.h"
#include "Plugin.h"
#include "PropertySet.h"
#include "platform/ofx/ofx.h"

namespace standin {

class Overlay;

// An effect instance and the actions a host sends it.
class Instance {
public:
  Instance(Plugin& plugin, const ImageEffect& descriptor, const std::string& context);
  // Sends the destroy action when it has not been sent.
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  ImageEffect& effect() { return *effect_; }
  OfxImageEffectHandle handle() const { return effect_->handle(); }
  const std::string& context() const { return context_; }
  Plugin& plugin() { return plugin_; }
  Clip* clip(const std::string& name) const { return effect_->clip(name); }
  Param* param(const std::string& name) const { return effect_->params().find(name); }
  PropertySet& properties() { return effect_->properties(); }

  // The time plain parameter reads use.
  void setTime(double time) { effect_->params().currentTime = time; }
  void setProjectSize(int width, int height);

  OfxStatus create();
  OfxStatus destroy();

  // The image renders write into; when none is set, render makes one covering the window with
  // the depth and components of the first connected input.
  void setOutput(std::shared_ptr<ImageBuffer> image) { output_ = std::move(image); }
  std::shared_ptr<ImageBuffer> output() const { return output_; }

  // The render action over window (the output's bounds, or the first input's, when null).
  OfxStatus render(double time, const OfxRectI* window = nullptr, double scale = 1.0,
                   const char* field = kOfxImageFieldNone);
  OfxStatus regionOfDefinition(double time, OfxRectD* rod, double scale = 1.0);
  OfxStatus framesNeeded(double time, PropertySet* outArgs);
  OfxStatus isIdentity(double time, const OfxRectI& window, std::string* clipName,
                       double* identityTime, double scale = 1.0,
                       const char* field = kOfxImageFieldNone);
  // A premultiplication declared in outArgs beforehand is the default the effect is offered.
  OfxStatus clipPreferences(PropertySet* outArgs);
  OfxStatus beginSequenceRender(double first, double last, double step = 1.0,
                                bool interactive = false, double scale = 1.0);
  OfxStatus endSequenceRender(double first, double last, double step = 1.0,
                              bool interactive = false, double scale = 1.0);
  // One instance-changed action.
  OfxStatus instanceChanged(const char* reason, const char* type, const char* name, double time,
                            double scale = 1.0);
  // A user edit of a parameter: sets the value (a key at time when the parameter is animated)
  // and sends begin-instance-changed, instance-changed and end-instance-changed. A value of the
  // wrong shape for the parameter's type is refused with kOfxStatErrValue.
  OfxStatus userSetParam(const std::string& name, const ParamValue& value, double time = 0.0);
  OfxStatus purgeCaches();
  OfxStatus syncPrivateData();

  // The effect's overlay interact, described and created; null (with the status) when the
  // effect has none, the host does not do overlays, or an action fails.
  std::unique_ptr<Overlay> createOverlay(OfxStatus* status = nullptr);

private:
  OfxStatus send(const char* action, PropertySet* inArgs, PropertySet* outArgs);
  Clip* firstConnectedInput() const;

  Plugin& plugin_;
  std::string context_;
  std::unique_ptr<ImageEffect> effect_;
  std::shared_ptr<ImageBuffer> output_;
  bool created_ = false;
};

} // namespace standin
