#pragma once
// The library's front door: the plug-in manager that owns the host description, the framework
// helpers and the live plug-in object, the memory handler that makes the host's memory the image
// library's allocator, and the main entry every OpenFX action comes through.
//
// Each effect library holds exactly one effect. It supplies the factory (CreateEffectPlugin, for
// its error-handler type) and the two exported entry points; QVOfxEntryPoints.h writes both with
// one macro. Load and unload are expected on one host thread with no other action running; the
// manager takes no lock of its own.
#include <cstdint>
#include <cstring>

#include "HostContext.h"
#include "QVOfxErrorHandler.h"
#include "QVOfxHelper.h"
#include "QVOfxPlugin.h"
#include "image/OpenCL/DeviceManager.h"
#include "image/core/PLErr.h"
#include "image/core/QVMem.h"
#include "image/core/ThreadPool.h"
#include "platform/ofx/ofx.h"

namespace qvofx {

// The record of every library: API, API version and the internal version 2.1.0, published as
// major 2 and minor 20100 (the whole internal number).
inline constexpr int kPluginVersionMajor = 2;
inline constexpr int kPluginVersionMinor = 20100;

// Base of the process-wide singletons; only its destructor is virtual.
template <class T> class Singleton {
public:
  virtual ~Singleton() = default;
};

// The host's memory suite, once fetched. One per library, built on first use.
class QVOfxMemorySuite : public Singleton<QVOfxMemorySuite> {
public:
  static QVOfxMemorySuite& getInstance();
  const OfxMemorySuiteV1* suite = nullptr;
};

// The image library's allocator pair while the host's memory is installed; the context is not
// used. A refused allocation gives null (the image library then raises its allocation error).
void* MemoryAllocHook(void* context, uint32_t size);
void MemoryFreeHook(void* context, void* pointer);

class QVOfxMemoryHandler {
public:
  QVOfxMemoryHandler() = default;
  // Restores the image library's default allocator when the host's is installed.
  virtual ~QVOfxMemoryHandler();
  QVOfxMemoryHandler(const QVOfxMemoryHandler&) = delete;
  QVOfxMemoryHandler& operator=(const QVOfxMemoryHandler&) = delete;

  // Only the first acquisition does anything, also when it failed: fetches the memory suite (4
  // when the host lacks it) and installs the host's memory as the allocator, except on
  // DaVinciResolve hosts, where the library keeps the process heap.
  OfxStatus acquire(OfxHost* host);
  // Puts the default allocator back when the host's is installed.
  void restoreDefaultAllocator();

  int32_t users = 0;
  uint8_t hooked = 0;
};

// Supplied by each effect library: builds the effect object through the image allocator with the
// effect's constructor. The manager calls the one that matches its error-handler type; a library
// defines only that one.
QVOfxPlugin<QVOfxErrorHandler>* CreateEffectPlugin(HostContext* context, QVOfxHelper* helper,
                                                   QVOfxErrorHandler* errorHandler);
QVOfxPlugin<QVOfxErrorHandlerV2>* CreateEffectPlugin(HostContext* context, QVOfxHelper* helper,
                                                     QVOfxErrorHandlerV2* errorHandler);

inline constexpr int kPluginSlots = 10;
// The slot the main entry uses.
inline constexpr int kMainPluginSlot = 1;

template <class ErrorHandler, class MemoryHandler = QVOfxMemoryHandler>
class QVOfxPluginManager : public Singleton<QVOfxPluginManager<ErrorHandler, MemoryHandler>> {
public:
  using Plugin = QVOfxPlugin<ErrorHandler>;

  static QVOfxPluginManager& getInstance() {
    static QVOfxPluginManager manager;
    return manager;
  }

  // Once per loaded period: the memory handler, the host context and its suites, the helper and
  // the error handler, and on Nuke the host's processor count. 3 without a host; the status of a
  // missing suite; 8 when memory runs out (nothing made survives a failure).
  OfxStatus load();
  // Builds the effect object into a free slot. 0 with a null object when the slot is taken or
  // out of range; a failure status when the construction or the effect's initialize fails.
  OfxStatus createPlugin(int slot, Plugin** out);
  // The teardown after the last plug-in object: 3 when not loaded.
  OfxStatus unload();

  ~QVOfxPluginManager() override {
    if (loaded) unload();
    memoryHandler.restoreDefaultAllocator();
  }

  // Fields, in order.
  uint8_t loaded = 0;
  OfxHost* host = nullptr;
  HostContext* hostContext = nullptr;
  QVOfxHelper* helper = nullptr;
  MemoryHandler memoryHandler;
  ErrorHandler* errorHandler = nullptr;
  Plugin* plugins[kPluginSlots] = {};
  int32_t loadCount = 0;

private:
  QVOfxPluginManager() {
    // The memory hooks reach the suite holder until this manager is gone: building it first
    // makes it outlive the manager at exit.
    QVOfxMemorySuite::getInstance();
  }
  void freeHostState() {
    delete errorHandler;
    delete helper;
    delete hostContext; // frees its strings
    errorHandler = nullptr;
    helper = nullptr;
    hostContext = nullptr;
  }
};

template <class EH, class MH> OfxStatus QVOfxPluginManager<EH, MH>::load() {
  if (!host) return kOfxStatErrUnknown;
  if (loaded) return kOfxStatOK;
  const OfxStatus acquired = memoryHandler.acquire(host);
  if (acquired != kOfxStatOK) return acquired;
  try {
    hostContext = new HostContext;
    const OfxStatus status = hostContext->acquireSuites(host);
    if (status != kOfxStatOK) {
      freeHostState();
      return status;
    }
    helper = new QVOfxHelper(hostContext);
    errorHandler = new EH(hostContext);
    const OfxMultiThreadSuiteV1* threads = hostContext->multiThreadSuite;
    if (hostContext->isNuke() && threads && threads->multiThreadNumCPUs) {
      unsigned int count = 0;
      if (threads->multiThreadNumCPUs(&count) == kOfxStatOK && count > 0) {
        SetProcessorCount(static_cast<int32_t>(count));
      }
    }
  } catch (PLErr code) {
    const OfxStatus status = helper
                                 ? helper->plErrToOfxStatus(code)
                                 : (code == kPLErrMemory ? kOfxStatErrMemory : kOfxStatErrUnknown);
    freeHostState();
    return status == kOfxStatOK ? kOfxStatFailed : status;
  }
  loaded = 1;
  return kOfxStatOK;
}

template <class EH, class MH>
OfxStatus QVOfxPluginManager<EH, MH>::createPlugin(int slot, Plugin** out) {
  if (!out) return kOfxStatFailed;
  *out = nullptr;
  if (slot < 0 || slot >= kPluginSlots || plugins[slot]) return kOfxStatOK;
  if (!loaded) return kOfxStatErrUnknown;
  Plugin* plugin = nullptr;
  try {
    plugin = CreateEffectPlugin(hostContext, helper, errorHandler);
  } catch (PLErr code) {
    const OfxStatus status = helper->plErrToOfxStatus(code);
    return status == kOfxStatOK ? kOfxStatFailed : status;
  } catch (...) {
    return kOfxStatFailed;
  }
  if (!plugin) return kOfxStatErrMemory;
  *out = plugin;
  OfxStatus status = kOfxStatOK;
  try {
    const OfxStatus initialized = plugin->initialize();
    if (initialized != kOfxStatOK) PLThrow(QVOfxHelper::ofxStatusToPLErr(initialized));
  } catch (PLErr code) {
    status = helper->plErrToOfxStatus(code);
    if (status == kOfxStatOK) status = kOfxStatFailed;
  } catch (...) {
    status = kOfxStatFailed;
  }
  // A failed initialize leaves nothing behind; a failure is never reported as success, also
  // when its status has no library code (a reply status).
  if (status != kOfxStatOK) {
    delete plugin;
    *out = nullptr;
    return status;
  }
  plugins[slot] = plugin;
  ++loadCount;
  return kOfxStatOK;
}

template <class EH, class MH> OfxStatus QVOfxPluginManager<EH, MH>::unload() {
  if (!loaded) return kOfxStatErrUnknown;
  for (Plugin*& plugin : plugins) {
    delete plugin;
    plugin = nullptr;
  }
  loadCount = 0;
  if (gDeviceManager) gDeviceManager->Reset();
  freeHostState();
  StopThreadPools();
  loaded = 0;
  return kOfxStatOK;
}

// The plug-in record and the functions it points at, for one error-handler type.
template <class ErrorHandler, class MemoryHandler = QVOfxMemoryHandler> struct QVOfxEntry {
  using Manager = QVOfxPluginManager<ErrorHandler, MemoryHandler>;
  using Plugin = QVOfxPlugin<ErrorHandler>;

  static void setHost(OfxHost* host) { Manager::getInstance().host = host; }

  static OfxStatus mainEntry(const char* action, const void* handle, OfxPropertySetHandle inArgs,
                             OfxPropertySetHandle outArgs) {
    Manager& manager = Manager::getInstance();
    const bool isLoad = action && std::strcmp(action, kOfxActionLoad) == 0;
    const bool isUnload = action && std::strcmp(action, kOfxActionUnload) == 0;
    Plugin* plugin = nullptr;
    if (isLoad) {
      OfxStatus status = manager.load();
      if (status != kOfxStatOK) return status;
      status = manager.createPlugin(kMainPluginSlot, &plugin);
      if (status != kOfxStatOK) {
        // The host treats the library as not loaded and sends no unload: nothing of this host
        // may stay behind for a later load to find.
        if (manager.loadCount == 0) manager.unload();
        return status;
      }
    } else {
      plugin = manager.plugins[kMainPluginSlot];
    }
    // Not loaded, or loaded twice without an unload between.
    if (!plugin) return kOfxStatErrUnknown;

    const OfxStatus status = plugin->dispatchAction(action, handle, inArgs, outArgs);
    if (status != kOfxStatOK) {
      // A host that sees its load fail sends no unload: the object goes now, so that a later
      // load starts afresh. A load answered with the default has nothing to do and stays loaded;
      // a failed unload keeps the plug-in alive.
      if (isLoad && status != kOfxStatReplyDefault) discard(manager);
      return status;
    }
    if (!isUnload) return kOfxStatOK;
    if (!manager.plugins[kMainPluginSlot]) return kOfxStatFailed;
    return discard(manager);
  }

  // Deletes the object in the main slot; after the last one the manager tears down.
  static OfxStatus discard(Manager& manager) {
    Plugin*& slot = manager.plugins[kMainPluginSlot];
    if (!slot) return kOfxStatOK;
    delete slot;
    slot = nullptr;
    const int32_t count = manager.loadCount--;
    if (count == 1) {
      const OfxStatus status = manager.unload();
      if (status != kOfxStatOK) return status;
    }
    return kOfxStatOK;
  }

  // Index 0 gives the record; any other index null.
  static OfxPlugin* plugin(int index, const char* identifier) {
    static OfxPlugin record = {kOfxImageEffectPluginApi, 1,        identifier, kPluginVersionMajor,
                               kPluginVersionMinor,      &setHost, &mainEntry};
    return index == 0 ? &record : nullptr;
  }
};

} // namespace qvofx
