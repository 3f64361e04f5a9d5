#pragma once
// The stand-in OpenFX host: the test vehicle of every effect and the engine of vantrel-render.
//
// A Host is built from a HostProfile and hands out every suite the profile offers. It loads a
// plug-in library with dlopen and drives it through the exported entry points exactly as an
// application does: load, describe, describe in context, create instance, the render-time
// actions, destroy and unload. Everything a plug-in does through the suites is recorded: each
// message posted (v1 and v2), each suite requested, host memory in use, images fetched and not
// yet released, abort polls, multi-thread calls, redraw requests and progress reports.
//
// Suite functions that receive no handle (memory, messages, threads) reach the current host:
// the one constructed last and still alive. Tests construct one host at a time.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "HostProfile.h"
#include "ImageEffect.h"
#include "Params.h"
#include "PropertySet.h"
#include "platform/ofx/ofx.h"

namespace standin {

struct MessageRecord {
  void* handle = nullptr;
  std::string type;
  std::string id;
  std::string format; // the format the plug-in passed
  std::string text;   // the message as the host shows it
  bool persistent = false;
  int suiteVersion = 1; // the message suite version it came through
};

struct ProgressRecord {
  void* effect = nullptr;
  std::string event; // "start", "update" or "end"
  std::string label;
  double value = 0.0;
};

struct MemoryCounts {
  int64_t allocations = 0;
  int64_t frees = 0;
  int64_t liveBlocks = 0;
  int64_t liveBytes = 0;
  int64_t peakBytes = 0;
  int64_t refused = 0;
};

class Plugin;

class Host {
public:
  explicit Host(HostProfile profile = HostProfile::Unknown());
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // The host that handle-less suite functions serve, or null.
  static Host* Current();
  // Releases an image, or frees a memory block, of whichever live host handed it out.
  static OfxStatus ReleaseImageOfAnyHost(OfxPropertySetHandle image);
  static OfxStatus ReleaseMemoryOfAnyHost(void* data);

  OfxHost* ofxHost() { return &ofxHost_; }
  const HostProfile& profile() const { return profile_; }
  PropertySet& properties() { return props_; }

  // The suite for a name and version, or null when the profile does not offer it.
  const void* fetchSuite(const char* name, int version);
  // Every request so far, as "name/version".
  std::vector<std::string> suiteRequests() const;

  // Loads a plug-in library (a file, or a bundle directory "X.ofx.bundle") and hands the host to
  // its plug-in number index. Null with a reason in error when that fails.
  std::unique_ptr<Plugin> loadPlugin(const std::string& path, std::string* error = nullptr,
                                     int index = 0);

  // ---- Messages -------------------------------------------------------------------------------
  OfxStatus postMessage(int suiteVersion, void* handle, const char* type, const char* id,
                        const char* format, va_list args, bool persistent);
  OfxStatus clearPersistentMessage(void* handle);
  std::vector<MessageRecord> messages() const;
  void clearMessages();
  // What a question ("OfxMessageQuestion") is answered.
  OfxStatus questionReply = kOfxStatReplyYes;

  // ---- Images ---------------------------------------------------------------------------------
  OfxPropertySetHandle registerImage(std::shared_ptr<ImageBuffer> buffer, Clip* clip,
                                     double time);
  OfxStatus releaseImage(OfxPropertySetHandle image);
  int64_t liveImages() const;
  int64_t imagesFetched() const;
  int64_t imagesReleased() const;

  // ---- Memory ---------------------------------------------------------------------------------
  OfxStatus allocate(size_t bytes, void** data);
  OfxStatus release(void* data);
  MemoryCounts memory() const;
  // Allocations after the next count succeed no more (-1: never refuse).
  void refuseAllocationsAfter(int64_t count);
  OfxStatus imageMemoryAlloc(size_t bytes, OfxImageMemoryHandle* handle);
  OfxStatus imageMemoryFree(OfxImageMemoryHandle handle);
  OfxStatus imageMemoryLock(OfxImageMemoryHandle handle, void** data);
  OfxStatus imageMemoryUnlock(OfxImageMemoryHandle handle);
  int64_t liveImageMemory() const;

  // ---- Abort ----------------------------------------------------------------------------------
  void setAbort(bool abort);
  // The abort answer turns on from the count-th poll on (counting from 1; 0 disables).
  void abortAfterPolls(int64_t count);
  int pollAbort();
  int64_t abortPolls() const { return abortPolls_.load(); }

  // ---- Threads, interacts, progress -----------------------------------------------------------
  unsigned int cpuCount() const;
  std::atomic<int64_t> multiThreadCalls{0};
  std::atomic<int64_t> redraws{0};
  std::atomic<int64_t> swapBuffers{0};
  void recordProgress(ProgressRecord record);
  std::vector<ProgressRecord> progress() const;

private:
  struct FetchedImage;
  struct ImageMemoryBlock;
  void declareHostProperties();

  HostProfile profile_;
  PropertySet props_;
  OfxHost ofxHost_;

  mutable std::mutex mutex_;
  std::vector<std::string> suiteRequests_;
  std::vector<MessageRecord> messages_;
  std::map<void*, MessageRecord> persistent_;
  std::map<const void*, std::unique_ptr<FetchedImage>> images_;
  int64_t imagesFetched_ = 0;
  int64_t imagesReleased_ = 0;
  std::map<void*, size_t> blocks_;
  MemoryCounts memory_;
  int64_t refuseAfter_ = -1;
  std::map<const void*, std::unique_ptr<ImageMemoryBlock>> imageMemory_;
  std::vector<ProgressRecord> progress_;
  std::atomic<bool> abort_{false};
  std::atomic<int64_t> abortAfter_{0};
  std::atomic<int64_t> abortPolls_{0};
};

class Instance;
class Overlay;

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
  std::unique_ptr<Instance> createInstance(const std::string& context,
                                           OfxStatus* status = nullptr);

private:
  Host& host_;
  void* library_;
  OfxPlugin* record_;
  std::string path_;
  bool loaded_ = false;
  std::unique_ptr<ImageEffect> descriptor_;
  std::map<std::string, std::unique_ptr<ImageEffect>> contexts_;
};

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
  OfxStatus regionsOfInterest(double time, const OfxRectD& region, PropertySet* outArgs,
                              double scale = 1.0);
  OfxStatus framesNeeded(double time, PropertySet* outArgs);
  OfxStatus isIdentity(double time, const OfxRectI& window, std::string* clipName,
                       double* identityTime, double scale = 1.0,
                       const char* field = kOfxImageFieldNone);
  OfxStatus clipPreferences(PropertySet* outArgs);
  OfxStatus timeDomain(OfxRangeD* range);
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
  OfxStatus beginInstanceEdit();
  OfxStatus endInstanceEdit();
  OfxStatus dialog();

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

// An overlay interact of an instance.
class Overlay {
public:
  Overlay(Instance& instance, OfxPluginEntryPoint* entry);
  ~Overlay();
  Overlay(const Overlay&) = delete;
  Overlay& operator=(const Overlay&) = delete;

  // The overlay behind an interact handle (descriptor or instance), or null.
  static Overlay* FromHandle(OfxInteractHandle handle);
  // The property set behind an interact handle, or null.
  static PropertySet* PropertiesFromHandle(OfxInteractHandle handle);
  OfxInteractHandle handle() const {
    return reinterpret_cast<OfxInteractHandle>(const_cast<Side*>(&instanceSide_));
  }
  OfxInteractHandle descriptorHandle() const {
    return reinterpret_cast<OfxInteractHandle>(const_cast<Side*>(&descriptorSide_));
  }
  PropertySet& properties() { return props_; }
  PropertySet& descriptorProperties() { return descriptorProps_; }
  Instance& instance() { return instance_; }

  // What the handles point at: the overlay and one of its two property sets.
  struct Side {
    Overlay* owner;
    PropertySet* props;
  };

  OfxStatus describe();
  OfxStatus create();
  OfxStatus destroy();
  OfxStatus draw(double time, double scale = 1.0);
  OfxStatus penDown(double x, double y, double time = 0.0, double pressure = 1.0);
  OfxStatus penMotion(double x, double y, double time = 0.0, double pressure = 1.0);
  OfxStatus penUp(double x, double y, double time = 0.0, double pressure = 0.0);
  OfxStatus keyDown(int symbol, const char* text, double time = 0.0);
  OfxStatus keyUp(int symbol, const char* text, double time = 0.0);
  OfxStatus gainFocus(double time = 0.0);
  OfxStatus loseFocus(double time = 0.0);

private:
  OfxStatus send(const char* action, PropertySet* inArgs);
  PropertySet commonArgs(double time, double scale);
  OfxStatus pen(const char* action, double x, double y, double time, double pressure);
  OfxStatus key(const char* action, int symbol, const char* text, double time);

  Instance& instance_;
  OfxPluginEntryPoint* entry_;
  PropertySet descriptorProps_;
  PropertySet props_;
  Side descriptorSide_;
  Side instanceSide_;
  bool created_ = false;
};

// The interact suite (version 1).
const OfxInteractSuiteV1* InteractSuite();

} // namespace standin
