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
#include "Instance.h"
#include "Overlay.h"
#include "Params.h"
#include "Plugin.h"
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
  // Allocations of kLargeBlockBytes or more, and those of them served by a block freed before.
  int64_t largeAllocations = 0;
  int64_t reused = 0;
  // Freed large blocks the host keeps for reuse now.
  int64_t cachedBlocks = 0;
  int64_t cachedBytes = 0;
};

// One request of the memory suite, as the host notes them when asked: its byte count, whether it
// was refused, and (where asked for) the return addresses of the stack that made it, innermost
// first, so that a test can tell which of a plug-in's requests it refused.
struct MemoryRequest {
  size_t bytes = 0;
  bool refused = false;
  std::vector<void*> callers;
};

// Hosts keep the image memory plug-ins free and hand it out again, so that a plug-in's next
// frame does not have every page of its images mapped and faulted in anew. The stand-in host
// keeps freed blocks of this size or more for a later request of the same byte count, at most
// cachedMemoryLimit bytes of them (the blocks freed longest ago go first), and lets them all go
// when an instance is asked to purge its caches, when a plug-in is unloaded and with the host.
inline constexpr size_t kLargeBlockBytes = size_t(1) << 20;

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
  OfxPropertySetHandle registerImage(std::shared_ptr<ImageBuffer> buffer, Clip* clip, double time);
  OfxStatus releaseImage(OfxPropertySetHandle image);
  int64_t liveImages() const;
  int64_t imagesFetched() const;

  // ---- Memory ---------------------------------------------------------------------------------
  OfxStatus allocate(size_t bytes, void** data);
  OfxStatus release(void* data);
  MemoryCounts memory() const;
  // Allocations after the next count succeed no more (-1: never refuse).
  void refuseAllocationsAfter(int64_t count);
  // The allocation after the next count is refused, and only it (-1: none): a host short of
  // memory for one request, whose later requests succeed again.
  void refuseOneAllocationAfter(int64_t count);
  // The next count requests after the next after allocations are refused (count -1: every one
  // from there on; after -1: none), and the later ones succeed again.
  void refuseAllocations(int64_t after, int64_t count);
  // Notes every request of the memory suite from now on in place of those noted before, with the
  // return addresses of its stack where callers is set; on false, notes none.
  void noteMemoryRequests(bool on, bool callers = false);
  std::vector<MemoryRequest> memoryRequests() const;
  // The most bytes of freed blocks kept for reuse (0: none kept); lowering it lets blocks go.
  void setCachedMemoryLimit(int64_t bytes);
  // Frees every block kept for reuse.
  void releaseCachedMemory();
  OfxStatus imageMemoryAlloc(size_t bytes, OfxImageMemoryHandle* handle);
  OfxStatus imageMemoryFree(OfxImageMemoryHandle handle);
  OfxStatus imageMemoryLock(OfxImageMemoryHandle handle, void** data);
  OfxStatus imageMemoryUnlock(OfxImageMemoryHandle handle);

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
  std::map<void*, size_t> blocks_;
  struct CachedBlock {
    void* data;
    size_t bytes;
  };
  std::vector<CachedBlock> cached_; // in the order they were freed
  int64_t cachedLimit_ = int64_t(1) << 30;
  void trimCachedMemory(int64_t limit, std::vector<CachedBlock>* freed);
  MemoryCounts memory_;
  int64_t refuseAfter_ = -1;
  // The allocation count at which requests are refused, and how many more (-1: all).
  int64_t refuseAt_ = -1;
  int64_t refuseLeft_ = 0;
  bool noteRequests_ = false;
  bool noteCallers_ = false;
  std::vector<MemoryRequest> requests_;
  std::map<const void*, std::unique_ptr<ImageMemoryBlock>> imageMemory_;
  std::vector<ProgressRecord> progress_;
  std::atomic<bool> abort_{false};
  std::atomic<int64_t> abortAfter_{0};
  std::atomic<int64_t> abortPolls_{0};
};

} // namespace standin
