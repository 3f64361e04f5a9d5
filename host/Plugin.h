#pragma once
// A plug-in library loaded in the stand-in host (StandInHost.h) and its descriptors.
#include <map>
#include <memory>
#include <string>

#include "ImageEffect.h"
#include "PropertySet.h"
#include "platform/ofx/ofx.h"

namespace standin {

class Host;
class Instance;

// A loaded plug-in library and its descriptors. Its instances must not outlive it.
class Plugin {
public:
  Plugin(Host& host, void* library, OfxPlugin* record, std::string path);
  // Unloads the plug-in when it is loaded, then closes the library.
  ~Plugin();
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  Host& host() { return host_; }
  const OfxPlugin& record() const { return *record_; }
  const std::string& path() const { return path_; }

  // Calls the plug-in's main entry with an action; null argument sets are passed as null.
  OfxStatus action(const char* action, const void* handle, PropertySet* inArgs,
                   PropertySet* outArgs);

  OfxStatus load();
  OfxStatus unload();
  bool loaded() const { return loaded_; }
  // The describe action on a fresh descriptor.
  OfxStatus describe();
  ImageEffect* descriptor() const { return descriptor_.get(); }
  // The describe-in-context action on a copy of the descriptor for that context.
  OfxStatus describeInContext(const std::string& context);
  ImageEffect* contextDescriptor(const std::string& context) const;
  // An instance of a described context, after its create-instance action; null (with the
  // status) when the context was not described or the action fails.
  std::unique_ptr<Instance> createInstance(const std::string& context, OfxStatus* status = nullptr);

private:
  Host& host_;
  void* library_;
  OfxPlugin* record_;
  std::string path_;
  bool loaded_ = false;
  std::unique_ptr<ImageEffect> descriptor_;
  std::map<std::string, std::unique_ptr<ImageEffect>> contexts_;
};

} // namespace standin
