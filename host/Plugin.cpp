// A loaded plug-in library of the stand-in host: load, unload, describe and the creation of
// instances, with the arguments the standard gives the actions.
#include "Plugin.h"

#include <dlfcn.h>

#include "Instance.h"
#include "StandInHost.h"

namespace standin {

Plugin::Plugin(Host& host, void* library, OfxPlugin* record, std::string path)
    : host_(host), library_(library), record_(record), path_(std::move(path)) {}

// The library is closed last because unload() still calls into it through record_, and none of its
// code can run after dlclose. A null library_ skips the close.
Plugin::~Plugin() {
  if (loaded_) unload();
  contexts_.clear();
  descriptor_.reset();
  if (library_) dlclose(library_);
}

OfxStatus Plugin::action(const char* action, const void* handle, PropertySet* inArgs,
                         PropertySet* outArgs) {
  return record_->mainEntry(action, handle, inArgs ? inArgs->handle() : nullptr,
                            outArgs ? outArgs->handle() : nullptr);
}

OfxStatus Plugin::load() {
  const OfxStatus status = action(kOfxActionLoad, nullptr, nullptr, nullptr);
  // A plug-in that answers "default" to load has nothing to do there and counts as loaded.
  if (status == kOfxStatOK || status == kOfxStatReplyDefault) loaded_ = true;
  return status;
}

OfxStatus Plugin::unload() {
  const OfxStatus status = action(kOfxActionUnload, nullptr, nullptr, nullptr);
  // On any other status loaded_ stays true, so the destructor sends the unload action once more.
  if (status == kOfxStatOK || status == kOfxStatReplyDefault) loaded_ = false;
  host_.releaseCachedMemory();
  return status;
}

OfxStatus Plugin::describe() {
  // The context descriptors were copied from the descriptor replaced here, so they go with it.
  // Pointers taken earlier from descriptor() or contextDescriptor() dangle after this call, and
  // the new descriptor stays even when the action fails.
  contexts_.clear();
  descriptor_ = std::make_unique<ImageEffect>(&host_, false);
  descriptor_->properties().declareString(kOfxPluginPropFilePath, {path_}, true);
  return action(kOfxActionDescribe, descriptor_->handle(), nullptr, nullptr);
}

OfxStatus Plugin::describeInContext(const std::string& context) {
  if (!descriptor_) return kOfxStatErrUnknown;
  auto effect = std::make_unique<ImageEffect>(&host_, false);
  // The plug-in describes a context on its own copy, so what it sets there stays out of
  // descriptor_ and the other contexts.
  effect->copyDescriptor(*descriptor_);
  effect->properties().declareString(kOfxImageEffectPropContext, {context}, true);
  PropertySet in("describe in context arguments");
  in.declareString(kOfxImageEffectPropContext, {context});
  const OfxStatus status =
      action(kOfxImageEffectActionDescribeInContext, effect->handle(), &in, nullptr);
  // The copy is kept only on success. A failing repeat leaves an earlier descriptor of the same
  // context in place, while a successful one destroys it.
  if (status == kOfxStatOK || status == kOfxStatReplyDefault) {
    contexts_[context] = std::move(effect);
  }
  return status;
}

ImageEffect* Plugin::contextDescriptor(const std::string& context) const {
  auto it = contexts_.find(context);
  return it == contexts_.end() ? nullptr : it->second.get();
}

std::unique_ptr<Instance> Plugin::createInstance(const std::string& context, OfxStatus* status) {
  OfxStatus dummy;
  if (!status) status = &dummy;
  ImageEffect* descriptor = contextDescriptor(context);
  if (!descriptor) {
    *status = kOfxStatErrUnknown;
    return nullptr;
  }
  auto instance = std::make_unique<Instance>(*this, *descriptor, context);
  *status = instance->create();
  // The instance is destroyed on this return, after the caller's status has been set.
  if (*status != kOfxStatOK && *status != kOfxStatReplyDefault) return nullptr;
  return instance;
}

} // namespace standin
