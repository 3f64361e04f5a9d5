/*
 * Plays the host side of the OpenFX API for plug-ins loaded into the same process. A constructed
 * host describes itself in a read-only property set and joins a global list. loadPlugin then hands
 * the plug-in an OfxHost, through which it asks for suites; images, memory, messages and progress
 * are recorded per host, so that a caller can inspect them and provoke refusals or aborts. The
 * global list has its own mutex and per-host state has mutex_; the two are not held together here.
 * Host must outlive the plug-ins it loaded, since they are given a pointer into it.
 */
#include "StandInHost.h"

#include <dlfcn.h>
#include <execinfo.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "Handles.h"
#include "Suites.h"
#include "image/core/MemoryPoison.h"

namespace standin {

namespace {

// Guards gHosts alone. It is let go before a host's own methods lock mutex_, so the two locks need
// no order between them.
std::mutex gHostsMutex;
std::vector<Host*> gHosts; // live hosts, the current one last

// The C callback carries no user pointer, so the host is recognised by the address of its property
// set. An unknown or null handle gets a null suite.
const void* FetchSuiteThunk(OfxPropertySetHandle hostProperties, const char* name, int version) {
  Host* host = nullptr;
  {
    std::lock_guard<std::mutex> lock(gHostsMutex);
    for (Host* h : gHosts) {
      if (h->properties().handle() == hostProperties) host = h;
    }
  }
  return host ? host->fetchSuite(name, version) : nullptr;
}

// True when a printf format holds an n conversion in any form (flags, widths, length modifiers,
// positional "%1$n"), which would make the host write memory.
bool FormatWritesMemory(const char* format) {
  for (const char* p = format; *p; ++p) {
    if (*p != '%') continue;
    ++p;
    while (*p && std::strchr("-+ #0'123456789.*$hlLqjztZI", *p)) ++p;
    if (*p == 'n') return true;
    // A format that ends inside a conversion, such as "50%", leaves p on the terminator; without
    // this break the loop's ++p would step past it.
    if (!*p) break;
  }
  return false;
}

// Formats in two passes, one to measure and one to write. An empty result and a vsnprintf error,
// which is negative, both give an empty string.
std::string Format(const char* format, va_list args) {
  va_list copy;
  // The measuring pass uses up its va_list, so it runs on a copy and args stays fresh for the
  // second pass.
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n <= 0) return std::string();
  // The extra character holds the terminator vsnprintf writes; it is cut off again below. "abc"
  // measures 3, is written into 4 and ends as 3.
  std::string text(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), format, args);
  text.resize(static_cast<size_t>(n));
  return text;
}

} // namespace

// ---- Host ---------------------------------------------------------------------------------------

struct Host::FetchedImage {
  PropertySet props{"image"};
  std::shared_ptr<ImageBuffer> buffer;
};

// Memory behind an image memory handle. The bytes are sized once, before the handle is given out,
// so their address stays the same from lock to lock.
struct Host::ImageMemoryBlock {
  std::vector<uint8_t> bytes;
  int locks = 0;
};

// Registers itself last, when the properties and the OfxHost record are complete, because other
// threads can find the host from then on. The record points at props_ inside this object, so the
// address of the host has to stay put.
Host::Host(HostProfile profile) : profile_(std::move(profile)), props_("host") {
  declareHostProperties();
  ofxHost_.host = props_.handle();
  ofxHost_.fetchSuite = FetchSuiteThunk;
  std::lock_guard<std::mutex> lock(gHostsMutex);
  gHosts.push_back(this);
}

// Leaves the list first, then frees the blocks plug-ins never gave back as well as those waiting
// for reuse.
Host::~Host() {
  std::lock_guard<std::mutex> lock(gHostsMutex);
  gHosts.erase(std::remove(gHosts.begin(), gHosts.end(), this), gHosts.end());
  for (auto& [data, size] : blocks_) std::free(data);
  for (const CachedBlock& c : cached_) {
    // Blocks in the cache were poisoned on release; that is undone before the allocator gets them
    // back.
    UnpoisonMemory(c.data, c.bytes);
    std::free(c.data);
  }
}

// The most recently constructed host still alive. When it goes, the one constructed before it
// becomes current again.
Host* Host::Current() {
  std::lock_guard<std::mutex> lock(gHostsMutex);
  return gHosts.empty() ? nullptr : gHosts.back();
}

// Serves a release that does not say which host the image came from. Hosts are asked newest first,
// and those that do not know the handle answer kOfxStatErrBadHandle without changing anything.
OfxStatus Host::ReleaseImageOfAnyHost(OfxPropertySetHandle image) {
  std::vector<Host*> hosts;
  {
    std::lock_guard<std::mutex> lock(gHostsMutex);
    hosts = gHosts;
  }
  for (auto it = hosts.rbegin(); it != hosts.rend(); ++it) {
    if ((*it)->releaseImage(image) == kOfxStatOK) return kOfxStatOK;
  }
  return kOfxStatErrBadHandle;
}

// Same search as for images: the host whose blocks_ holds the address takes it back, and an
// address unknown to all of them is a bad handle.
OfxStatus Host::ReleaseMemoryOfAnyHost(void* data) {
  std::vector<Host*> hosts;
  {
    std::lock_guard<std::mutex> lock(gHostsMutex);
    hosts = gHosts;
  }
  for (auto it = hosts.rbegin(); it != hosts.rend(); ++it) {
    if ((*it)->release(data) == kOfxStatOK) return kOfxStatOK;
  }
  return kOfxStatErrBadHandle;
}

void Host::declareHostProperties() {
  const HostProfile& p = profile_;
  props_.declareString(kOfxPropType, {kOfxTypeImageEffectHost});
  props_.declareString(kOfxPropName, {p.name});
  props_.declareString(kOfxPropLabel, {p.label});
  // An empty version leaves both properties undeclared, so a plug-in meets a host that lacks them
  // rather than one with empty values.
  if (!p.version.empty()) {
    props_.declareInt(kOfxPropVersion, p.version);
    std::string label;
    for (size_t i = 0; i < p.version.size(); ++i) {
      // The dot goes before each number but the first: {2, 1, 0} becomes "2.1.0".
      label += (i ? "." : "") + std::to_string(p.version[i]);
    }
    props_.declareString(kOfxPropVersionLabel, {label});
  }
  if (!p.apiVersion.empty()) props_.declareInt(kOfxPropAPIVersion, p.apiVersion);
  props_.declareInt(kOfxImageEffectHostPropIsBackground, {p.isBackground});
  props_.declareInt(kOfxImageEffectPropSupportsOverlays, {p.supportsOverlays});
  props_.declareInt(kOfxImageEffectPropSupportsMultiResolution, {1});
  props_.declareInt(kOfxImageEffectPropSupportsTiles, {1});
  props_.declareInt(kOfxImageEffectPropTemporalClipAccess, {1});
  props_.declareString(kOfxImageEffectPropSupportedComponents, p.supportedComponents);
  props_.declareString(kOfxImageEffectPropSupportedContexts, p.supportedContexts);
  props_.declareString(kOfxImageEffectPropSupportedPixelDepths, p.supportedDepths);
  props_.declareInt(kOfxImageEffectPropSupportsMultipleClipDepths, {1});
  props_.declareInt(kOfxImageEffectPropSupportsMultipleClipPARs, {0});
  props_.declareInt(kOfxImageEffectPropSetableFrameRate, {0});
  props_.declareInt(kOfxImageEffectPropSetableFielding, {0});
  props_.declareInt(kOfxImageEffectInstancePropSequentialRender, {0});
  props_.declareString(kOfxImageEffectPropOpenGLRenderSupported,
                       {p.openGLRenderSuite ? "true" : "false"});
  props_.declareInt(kOfxParamHostPropSupportsCustomInteract, {0});
  props_.declareInt(kOfxParamHostPropSupportsStringAnimation, {0});
  props_.declareInt(kOfxParamHostPropSupportsBooleanAnimation, {1});
  props_.declareInt(kOfxParamHostPropSupportsCustomAnimation, {0});
  // A negative setting means the property is not declared at all, which differs from declaring it
  // as 0.
  if (p.supportsChoiceAnimation >= 0) {
    props_.declareInt(kOfxParamHostPropSupportsChoiceAnimation, {p.supportsChoiceAnimation});
  }
  props_.declareInt(kOfxParamHostPropMaxParameters, {-1});
  props_.declareInt(kOfxParamHostPropMaxPages, {p.maxPages});
  props_.declareInt(kOfxParamHostPropPageRowColumnCount, {p.pageRows, p.pageColumns});
  // Refuses plug-in writes only; the host's own declare calls would still work after this.
  props_.setReadOnly(true);
}

// Answers from the profile: a suite that is switched off looks to the plug-in just like one that
// does not exist.
const void* Host::fetchSuite(const char* name, int version) {
  if (!name) return nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Noted before the lookup, so requests that end in null are listed too, as name, slash and
    // version. A null name is not noted.
    suiteRequests_.push_back(std::string(name) + "/" + std::to_string(version));
  }
  const std::string n = name;
  const HostProfile& p = profile_;
  if (n == kOfxImageEffectSuite && version == 1 && p.imageEffectSuite) return ImageEffectSuite();
  if (n == kOfxPropertySuite && version == 1 && p.propertySuite) return PropertySuite();
  if (n == kOfxParameterSuite && version == 1 && p.parameterSuite) return ParameterSuite();
  if (n == kOfxMemorySuite && version == 1 && p.memorySuite) return MemorySuite();
  if (n == kOfxMultiThreadSuite && version == 1 && p.multiThreadSuite) return MultiThreadSuite();
  if (n == kOfxMessageSuite && version == 1 && p.messageSuite) return MessageSuiteV1();
  if (n == kOfxMessageSuite && version == 2 && p.messageSuiteV2) return MessageSuiteV2();
  if (n == kOfxInteractSuite && version == 1 && p.interactSuite) return InteractSuite();
  if (n == kOfxProgressSuite && version == 1 && p.progressSuite) return ProgressSuiteV1();
  // One profile flag covers both versions of the progress suite, whereas the message suite has a
  // flag for each version.
  if (n == kOfxProgressSuite && version == 2 && p.progressSuite) return ProgressSuiteV2();
  if (n == kOfxOpenGLRenderSuite && version == 1 && p.openGLRenderSuite) {
    return OpenGLRenderSuite();
  }
  return nullptr;
}

std::vector<std::string> Host::suiteRequests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return suiteRequests_;
}

// Accepts a bundle directory or the path of the binary itself. On failure it returns null, with
// the reason in error when that is given; index picks one plug-in of the binary.
std::unique_ptr<Plugin> Host::loadPlugin(const std::string& path, std::string* error, int index) {
  auto fail = [&](const std::string& why) -> std::unique_ptr<Plugin> {
    if (error) *error = why;
    return nullptr;
  };
  namespace fs = std::filesystem;
  std::string binary = path;
  std::error_code ec;
  // With an error code the test does not throw. A path that does not exist counts as no directory
  // and goes on to dlopen, whose message then explains the failure.
  if (fs::is_directory(path, ec)) {
    // "<Name>.ofx.bundle/Contents/Linux-x86-64/<Name>.ofx"
    std::string stem = fs::path(path).filename().string();
    // A trailing slash makes the last path component empty: for "/p/Blur.ofx.bundle/" the name
    // comes from the parent path instead.
    if (stem.empty()) stem = fs::path(path).parent_path().filename().string();
    const std::string suffix = ".ofx.bundle";
    // The length test comes first so that the subtraction cannot wrap around. It also rejects a
    // directory called just ".ofx.bundle", which would leave no stem.
    if (stem.size() <= suffix.size() ||
        stem.compare(stem.size() - suffix.size(), suffix.size(), suffix) != 0) {
      return fail(path + ": not an OpenFX bundle");
    }
    stem.resize(stem.size() - suffix.size());
    binary = (fs::path(path) / "Contents" / "Linux-x86-64" / (stem + ".ofx")).string();
  }
  // RTLD_NOW makes unresolved symbols fail here instead of during a later call, and RTLD_LOCAL
  // keeps one plug-in's symbols from serving libraries loaded after it.
  void* library = dlopen(binary.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    const char* why = dlerror();
    return fail(why ? why : binary + ": cannot be loaded");
  }
  auto count =
      reinterpret_cast<OfxGetNumberOfPluginsFunction>(dlsym(library, kOfxGetNumberOfPluginsSymbol));
  auto get = reinterpret_cast<OfxGetPluginFunction>(dlsym(library, kOfxGetPluginSymbol));
  // From here on the library is open, so each failure path closes it before returning.
  if (!count || !get) {
    dlclose(library);
    return fail(binary + ": does not export the OpenFX entry points");
  }
  if (index < 0 || index >= count()) {
    dlclose(library);
    return fail(binary + ": has no plug-in number " + std::to_string(index));
  }
  OfxPlugin* record = get(index);
  // The pointers are tested before strcmp reads the API name. Name and API version must both
  // match, as the binary may also hold plug-ins of other kinds.
  if (!record || !record->pluginApi || !record->mainEntry ||
      std::strcmp(record->pluginApi, kOfxImageEffectPluginApi) != 0 ||
      record->apiVersion != kOfxImageEffectPluginApiVersion) {
    dlclose(library);
    return fail(binary + ": plug-in " + std::to_string(index) + " is not an image effect");
  }
  // The plug-in gets its host before the Plugin object exists, and so before actions can be sent
  // through that object. A record without setHost is accepted.
  if (record->setHost) record->setHost(&ofxHost_);
  return std::make_unique<Plugin>(*this, library, record, binary);
}

// Records the message whatever the outcome. A null or refused format leaves the text empty and is
// answered with an error status.
OfxStatus Host::postMessage(int suiteVersion, void* handle, const char* type, const char* id,
                            const char* format, va_list args, bool persistent) {
  MessageRecord r;
  r.suiteVersion = suiteVersion;
  r.handle = handle;
  r.type = type ? type : "";
  r.id = id ? id : "";
  r.format = format ? format : "";
  r.persistent = persistent;
  OfxStatus status = kOfxStatOK;
  if (!format) {
    status = kOfxStatErrValue;
  } else if (FormatWritesMemory(format)) {
    // A host must never let a message write memory: the message is recorded unformatted.
    status = kOfxStatErrFormat;
  } else {
    r.text = Format(format, args);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  messages_.push_back(r);
  // One persistent message is kept per handle, so a newer one replaces the older; messages_ still
  // holds both.
  if (persistent) persistent_[handle] = r;
  // The prepared reply stands in for the user's answer, but only when the question could be
  // formatted; an error status is not covered up.
  if (status == kOfxStatOK && r.type == kOfxMessageQuestion) status = questionReply;
  return status;
}

// Answers kOfxStatOK even when the handle has no message. The history in messages_ is left as it
// is.
OfxStatus Host::clearPersistentMessage(void* handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  persistent_.erase(handle);
  return kOfxStatOK;
}

std::vector<MessageRecord> Host::messages() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return messages_;
}

void Host::clearMessages() {
  std::lock_guard<std::mutex> lock(mutex_);
  messages_.clear();
}

// Wraps a pixel buffer in a property set and returns the set's handle, which stays valid until
// releaseImage. Neither buffer nor clip may be null, since both are read without a test.
OfxPropertySetHandle Host::registerImage(std::shared_ptr<ImageBuffer> buffer, Clip* clip,
                                         double time) {
  auto image = std::make_unique<FetchedImage>();
  PropertySet& p = image->props;
  const ImageBuffer& b = *buffer;
  const OfxRectI bounds = b.bounds();
  p.declareString(kOfxPropType, {kOfxTypeImage});
  p.declareString(kOfxImageEffectPropPixelDepth, {b.depth});
  p.declareString(kOfxImageEffectPropComponents, {b.components});
  p.declareString(kOfxImageEffectPropPreMultiplication, {b.premultiplication});
  p.declareDouble(kOfxImageEffectPropRenderScale,
                  {clip->effect()->renderScale[0], clip->effect()->renderScale[1]});
  p.declareDouble(kOfxImagePropPixelAspectRatio, {b.pixelAspectRatio});
  p.declarePointer(kOfxImagePropData, {b.data});
  p.declareInt(kOfxImagePropBounds, {bounds.x1, bounds.y1, bounds.x2, bounds.y2});
  p.declareInt(kOfxImagePropRegionOfDefinition, {bounds.x1, bounds.y1, bounds.x2, bounds.y2});
  p.declareInt(kOfxImagePropRowBytes, {b.rowBytes});
  p.declareString(kOfxImagePropField, {b.field});
  p.setReadOnly(true);
  // Moving the shared pointer does not move the buffer, so the reference b taken above still
  // refers to the same object.
  image->buffer = std::move(buffer);
  std::lock_guard<std::mutex> lock(mutex_);
  ++imagesFetched_;
  char id[64];
  std::snprintf(id, sizeof id, "#%lld", static_cast<long long>(imagesFetched_));
  p.declareString(kOfxImagePropUniqueIdentifier, {clip->name() + "@" + std::to_string(time) + id});
  const OfxPropertySetHandle handle = p.handle();
  // The key is the address of the property set, the same value as the handle. The set lives on the
  // heap, so moving its owner into the map leaves that address unchanged.
  images_[&p] = std::move(image);
  return handle;
}

// Destroys the property set and drops the host's share of the buffer. Releasing the same handle
// again finds no entry and gives kOfxStatErrBadHandle.
OfxStatus Host::releaseImage(OfxPropertySetHandle image) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = images_.find(image);
  if (!image || it == images_.end()) return kOfxStatErrBadHandle;
  images_.erase(it);
  return kOfxStatOK;
}

int64_t Host::liveImages() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int64_t>(images_.size());
}

int64_t Host::imagesFetched() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return imagesFetched_;
}

// Decides in this order: a refusal set up by the caller, a cached block of the same size, then
// malloc. The memory is not cleared, and a reused block is not either.
OfxStatus Host::allocate(size_t bytes, void** data) {
  if (!data) return kOfxStatErrValue;
  *data = nullptr;
  // The stack is walked outside the lock, and only where a test asked for it.
  MemoryRequest request{bytes, false, {}};
  bool note = false, callers = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    note = noteRequests_;
    callers = noteCallers_;
  }
  if (callers) {
    try {
      // If there is no room for the 48 frames the list stays empty and the walk is skipped; the
      // allocation itself goes on.
      request.callers.resize(48);
    } catch (const std::bad_alloc&) {
    }
  }
  if (!request.callers.empty()) {
    const int depth = backtrace(request.callers.data(), static_cast<int>(request.callers.size()));
    request.callers.resize(static_cast<size_t>(std::max(depth, 0)));
    // Past this function itself.
    if (!request.callers.empty()) request.callers.erase(request.callers.begin());
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // A note the host has no memory for is left out: the plug-in's request is what counts.
  auto noteIt = [&](bool refused) {
    // The flag is tested again because the lock was let go in between: noting may have been
    // switched off meanwhile, and its list emptied.
    if (!note || !noteRequests_) return;
    request.refused = refused;
    try {
      requests_.push_back(std::move(request));
    } catch (const std::bad_alloc&) {
    }
  };
  auto refuse = [&] {
    ++memory_.refused;
    noteIt(true);
    return kOfxStatErrMemory;
  };
  // Refused requests do not raise allocations, so once this limit is reached the refusals go on
  // until the limit is changed.
  if (refuseAfter_ >= 0 && memory_.allocations >= refuseAfter_) return refuse();
  // A refused request is not an allocation: the count stays, and so the next request is the one
  // after it in a row.
  if (refuseLeft_ != 0 && memory_.allocations == refuseAt_) {
    // A negative refuseLeft_ is not counted down and refuses without end. A positive one reaches 0
    // with its last refusal, and setting refuseAt_ to -1 then ends the run.
    if (refuseLeft_ > 0 && --refuseLeft_ == 0) refuseAt_ = -1;
    return refuse();
  }
  const bool large = bytes >= kLargeBlockBytes;
  void* p = nullptr;
  if (large) {
    // The block of this size freed last.
    for (auto it = cached_.rbegin(); it != cached_.rend(); ++it) {
      if (it->bytes != bytes) continue;
      p = it->data;
      // A reverse iterator's base() lies one past the element it refers to; stepping on by one
      // first makes base() point at the element itself.
      cached_.erase(std::next(it).base());
      --memory_.cachedBlocks;
      memory_.cachedBytes -= static_cast<int64_t>(bytes);
      ++memory_.reused;
      UnpoisonMemory(p, bytes);
      break;
    }
  }
  // malloc(0) may return null, which would look like a lack of memory, so one byte is requested.
  // The block is still recorded with size 0.
  if (!p) p = std::malloc(bytes ? bytes : 1);
  if (!p) return refuse();
  noteIt(false);
  blocks_[p] = bytes;
  if (large) ++memory_.largeAllocations;
  ++memory_.allocations;
  ++memory_.liveBlocks;
  memory_.liveBytes += static_cast<int64_t>(bytes);
  // The peak covers blocks in plug-in hands; memory waiting in the cache is counted apart in
  // cachedBytes.
  memory_.peakBytes = std::max(memory_.peakBytes, memory_.liveBytes);
  *data = p;
  return kOfxStatOK;
}

// Takes back a block from allocate. Large ones may stay in the cache for reuse; the rest are
// gathered in freed and given to the allocator after the lock is gone.
OfxStatus Host::release(void* data) {
  std::vector<CachedBlock> freed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = blocks_.find(data);
    if (!data || it == blocks_.end()) return kOfxStatErrBadHandle;
    ++memory_.frees;
    --memory_.liveBlocks;
    const size_t bytes = it->second;
    memory_.liveBytes -= static_cast<int64_t>(bytes);
    blocks_.erase(it);
    bool kept = false;
    // A block larger than the whole limit is not cached, as it would push out the others and then
    // itself.
    if (bytes >= kLargeBlockBytes && static_cast<int64_t>(bytes) <= cachedLimit_) {
      try {
        // Cached before it is poisoned: if the list cannot grow, the block is still untouched and
        // is simply freed.
        cached_.push_back({data, bytes});
        kept = true;
      } catch (const std::bad_alloc&) {
      }
    }
    if (!kept) {
      freed.push_back({data, 0});
    } else {
      PoisonMemory(data, bytes);
      ++memory_.cachedBlocks;
      memory_.cachedBytes += static_cast<int64_t>(bytes);
      // The new block sits at the end and trimming starts at the front, so older blocks go first.
      // With a limit of 100 and 40 and 50 cached, adding 30 makes 120; the 40 is dropped and 80
      // remain.
      trimCachedMemory(cachedLimit_, &freed);
    }
  }
  for (const CachedBlock& c : freed) std::free(c.data);
  return kOfxStatOK;
}

// The caller must hold mutex_ and must free what is put in freed, best after unlocking. Blocks
// leave oldest first until the total is within limit.
void Host::trimCachedMemory(int64_t limit, std::vector<CachedBlock>* freed) {
  size_t drop = 0;
  while (drop < cached_.size() && memory_.cachedBytes > limit) {
    const CachedBlock& c = cached_[drop++];
    UnpoisonMemory(c.data, c.bytes);
    memory_.cachedBytes -= static_cast<int64_t>(c.bytes);
    --memory_.cachedBlocks;
    freed->push_back(c);
  }
  cached_.erase(cached_.begin(), cached_.begin() + static_cast<std::ptrdiff_t>(drop));
}

// Applies to the present cache at once as well as to later releases. A negative limit counts as 0.
void Host::setCachedMemoryLimit(int64_t bytes) {
  std::vector<CachedBlock> freed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    cachedLimit_ = std::max<int64_t>(bytes, 0);
    trimCachedMemory(cachedLimit_, &freed);
  }
  for (const CachedBlock& c : freed) std::free(c.data);
}

// Empties the cache but keeps cachedLimit_, so large blocks released later are cached again.
void Host::releaseCachedMemory() {
  std::vector<CachedBlock> freed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    trimCachedMemory(0, &freed);
  }
  for (const CachedBlock& c : freed) std::free(c.data);
}

MemoryCounts Host::memory() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return memory_;
}

// The count starts from now: with 7 allocations made, 3 sets the limit at 10, so three more
// succeed and the next is refused. 0 refuses from the next request on, and a negative count lifts
// the limit.
void Host::refuseAllocationsAfter(int64_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  refuseAfter_ = count < 0 ? -1 : memory_.allocations + count;
}

void Host::refuseOneAllocationAfter(int64_t count) { refuseAllocations(count, 1); }

// Lets after allocations pass, then refuses count requests in a row. With 10 made, (2, 3) sets
// refuseAt_ to 12: two succeed, three are refused while the count stands at 12, and the next
// succeeds. A negative count refuses without end; a negative after or a count of 0 cancels.
void Host::refuseAllocations(int64_t after, int64_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  refuseAt_ = after < 0 || count == 0 ? -1 : memory_.allocations + after;
  refuseLeft_ = refuseAt_ < 0 ? 0 : count;
}

// Each call starts with an empty list, including the one that switches noting off, so read
// memoryRequests() first. Callers are gathered only while noting is on.
void Host::noteMemoryRequests(bool on, bool callers) {
  std::lock_guard<std::mutex> lock(mutex_);
  noteRequests_ = on;
  noteCallers_ = on && callers;
  requests_.clear();
}

std::vector<MemoryRequest> Host::memoryRequests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

OfxStatus Host::imageMemoryAlloc(size_t bytes, OfxImageMemoryHandle* handle) {
  if (!handle) return kOfxStatErrValue;
  *handle = nullptr;
  // Allocated and zero-filled before the lock is taken, so a large request does not hold up other
  // threads.
  auto block = std::make_unique<ImageMemoryBlock>();
  try {
    block->bytes.resize(bytes);
  } catch (const std::bad_alloc&) {
    return kOfxStatErrMemory;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  *handle = reinterpret_cast<OfxImageMemoryHandle>(block.get());
  imageMemory_[block.get()] = std::move(block);
  return kOfxStatOK;
}

OfxStatus Host::imageMemoryFree(OfxImageMemoryHandle handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  return imageMemory_.erase(handle) ? kOfxStatOK : kOfxStatErrBadHandle;
}

OfxStatus Host::imageMemoryLock(OfxImageMemoryHandle handle, void** data) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = imageMemory_.find(handle);
  // The handle is judged before the output pointer, and the lock count rises only when both are
  // good.
  if (it == imageMemory_.end()) return kOfxStatErrBadHandle;
  if (!data) return kOfxStatErrValue;
  ++it->second->locks;
  *data = it->second->bytes.data();
  return kOfxStatOK;
}

OfxStatus Host::imageMemoryUnlock(OfxImageMemoryHandle handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = imageMemory_.find(handle);
  if (it == imageMemory_.end()) return kOfxStatErrBadHandle;
  // An unlock without a matching lock is accepted, and the count stays at 0 instead of going
  // negative.
  if (it->second->locks > 0) --it->second->locks;
  return kOfxStatOK;
}

void Host::setAbort(bool abort) { abort_ = abort; }

// Restarts the poll count. With 3, the first two polls answer 0 and the third and later ones 1; 0
// or a negative count switches this off. The flag from setAbort works independently of it.
void Host::abortAfterPolls(int64_t count) {
  abortPolls_ = 0;
  abortAfter_ = count < 0 ? 0 : count;
}

// Each call counts as a poll, even when no limit is set. It takes no lock, so a render thread can
// ask often without waiting for the host's other work.
int Host::pollAbort() {
  const int64_t n = ++abortPolls_;
  const int64_t after = abortAfter_.load();
  return abort_.load() || (after > 0 && n >= after) ? 1 : 0;
}

unsigned int Host::cpuCount() const {
  if (profile_.cpuCount) return profile_.cpuCount;
  // hardware_concurrency() may return 0 when the number is unknown, so at least one CPU is
  // reported.
  return std::max(1u, std::thread::hardware_concurrency());
}

void Host::recordProgress(ProgressRecord record) {
  std::lock_guard<std::mutex> lock(mutex_);
  progress_.push_back(std::move(record));
}

// Returns a copy made under the lock, so the caller can go through it while plug-in threads add
// further records.
std::vector<ProgressRecord> Host::progress() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return progress_;
}

} // namespace standin
