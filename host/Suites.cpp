// The suites without objects of their own: memory, multi-thread, message, progress, interact and
// OpenGL render.
#include <algorithm>
#include <condition_variable>
#include <cstdarg>
#include <mutex>
#include <thread>
#include <vector>

#include "Handles.h"
#include "StandInHost.h"
#include "Suites.h"

namespace standin {

namespace {

// ---- Memory -------------------------------------------------------------------------------------

OfxStatus MemoryAlloc(void* /*handle*/, size_t nBytes, void** allocatedData) {
  // Allocation is charged to the current host, so its limits, refusals and counts apply. With no
  // host alive the call fails with kOfxStatErrBadHandle and allocatedData is left unwritten.
  Host* host = Host::Current();
  return host ? host->allocate(nBytes, allocatedData) : kOfxStatErrBadHandle;
}

// Frees through whichever live host handed the block out, not through the current one: a block
// allocated before a second host was constructed still belongs to the first.
OfxStatus MemoryFree(void* allocatedData) { return Host::ReleaseMemoryOfAnyHost(allocatedData); }

const OfxMemorySuiteV1 kMemorySuite = {MemoryAlloc, MemoryFree};

// ---- Multi-thread -------------------------------------------------------------------------------

thread_local unsigned int tThreadIndex = 0;
// Set on the threads that MultiThread starts and kept until they end; on other threads it stays
// false. It decides whether a nested call may start threads and whether tThreadIndex counts.
thread_local bool tSpawned = false;

// Calls func once for each index from 0 to nThreads - 1 and returns after the last call has ended,
// so customArg may point into the caller's stack frame.
OfxStatus MultiThread(OfxThreadFunctionV1 func, unsigned int nThreads, void* customArg) {
  if (!func) return kOfxStatErrValue;
  if (Host* host = Host::Current()) {
    // Counted before the limit and the zero check, so a request for no threads is counted too.
    ++host->multiThreadCalls;
    const unsigned int limit = host->profile().launchedThreads;
    // A limit of 0 leaves the request as it is. Otherwise func is told the reduced number: with 8
    // requested and a limit of 4 it sees indices 0 to 3 of 4, so a plug-in that divides its work
    // by nThreads still covers all of it.
    if (limit > 0) nThreads = std::min(nThreads, limit);
  }
  if (nThreads == 0) return kOfxStatOK;
  // A call from a spawned thread runs its indices in turn on that thread.
  if (nThreads == 1 || tSpawned) {
    // The index is restored afterwards because a nested call overwrites it: thread 2 asking for 3
    // indices runs as 0, 1 and 2, and must be thread 2 again when its own work goes on.
    const unsigned int saved = tThreadIndex;
    for (unsigned int i = 0; i < nThreads; ++i) {
      tThreadIndex = i;
      func(i, nThreads, customArg);
    }
    tThreadIndex = saved;
    return kOfxStatOK;
  }
  std::vector<std::thread> threads;
  threads.reserve(nThreads);
  try {
    for (unsigned int i = 0; i < nThreads; ++i) {
      // Captures by value, since i changes while the threads start. Both thread-local variables
      // are set before func runs, so that the plug-in can ask for its index from its first
      // statement.
      threads.emplace_back([=] {
        tThreadIndex = i;
        tSpawned = true;
        func(i, nThreads, customArg);
      });
    }
  } catch (...) {
    // Starting a thread can throw. Those already running must be joined first, since destroying a
    // joinable std::thread ends the process. Their indices have run by then, although the call
    // reports failure.
    for (auto& t : threads) t.join();
    return kOfxStatErrMemory;
  }
  for (auto& t : threads) t.join();
  return kOfxStatOK;
}

// Without a host the machine's own count is used, raised to 1 because hardware_concurrency may
// return 0 when it cannot tell.
OfxStatus MultiThreadNumCPUs(unsigned int* nCPUs) {
  if (!nCPUs) return kOfxStatErrValue;
  Host* host = Host::Current();
  *nCPUs = host ? host->cpuCount() : std::max(1u, std::thread::hardware_concurrency());
  return kOfxStatOK;
}

// Threads not started by MultiThread get 0, also while they run a single index themselves.
OfxStatus MultiThreadIndex(unsigned int* threadIndex) {
  if (!threadIndex) return kOfxStatErrValue;
  *threadIndex = tSpawned ? tThreadIndex : 0;
  return kOfxStatOK;
}

int MultiThreadIsSpawnedThread() { return tSpawned ? 1 : 0; }

// A recursive mutex that knows its owner, so that unlocking a mutex the caller does not hold is
// refused instead of being undefined.
struct HostMutex {
  // Guards owner and count, and is held only within a suite call, never for as long as the plug-in
  // holds its lock.
  std::mutex m;
  std::condition_variable released;
  // Has a meaning only while count is above 0; count is how many unlocks the owner still owes.
  std::thread::id owner;
  int count = 0;
};

// Looks the handle up before anything is read through it; the callers turn null into
// kOfxStatErrBadHandle.
HostMutex* FindMutex(OfxMutexHandle handle) { return Registry<HostMutex>().find(handle); }

OfxStatus MutexCreate(OfxMutexHandle* mutex, int lockCount) {
  if (!mutex) return kOfxStatErrValue;
  auto* m = new HostMutex;
  // The creating thread becomes the owner: a lockCount of 2 needs two unlocks from it before
  // another thread gets in. Zero or less creates the mutex unlocked.
  if (lockCount > 0) {
    m->owner = std::this_thread::get_id();
    m->count = lockCount;
  }
  Registry<HostMutex>().add(m);
  *mutex = reinterpret_cast<OfxMutexHandle>(m);
  return kOfxStatOK;
}

OfxStatus MutexDestroy(const OfxMutexHandle mutex) {
  HostMutex* m = FindMutex(mutex);
  if (!m) return kOfxStatErrBadHandle;
  // Leaves the registry before it is deleted, so that a later lookup does not find a freed object.
  Registry<HostMutex>().remove(m);
  delete m;
  return kOfxStatOK;
}

OfxStatus MutexLock(const OfxMutexHandle mutex) {
  HostMutex* m = FindMutex(mutex);
  if (!m) return kOfxStatErrBadHandle;
  std::unique_lock<std::mutex> lock(m->m);
  const auto self = std::this_thread::get_id();
  // The wait gives up m while it sleeps, which lets the owner get in to unlock. The owner itself
  // passes at once, and its count goes from 1 to 2.
  m->released.wait(lock, [&] { return m->count == 0 || m->owner == self; });
  m->owner = self;
  ++m->count;
  return kOfxStatOK;
}

OfxStatus MutexUnLock(const OfxMutexHandle mutex) {
  HostMutex* m = FindMutex(mutex);
  if (!m) return kOfxStatErrBadHandle;
  std::unique_lock<std::mutex> lock(m->m);
  if (m->count == 0 || m->owner != std::this_thread::get_id()) return kOfxStatErrBadHandle;
  // Only the last of the nested unlocks frees the mutex and wakes a waiter; one is enough, as only
  // one can take it.
  if (--m->count == 0) {
    m->owner = std::thread::id();
    lock.unlock();
    m->released.notify_one();
  }
  return kOfxStatOK;
}

OfxStatus MutexTryLock(const OfxMutexHandle mutex) {
  HostMutex* m = FindMutex(mutex);
  if (!m) return kOfxStatErrBadHandle;
  std::lock_guard<std::mutex> lock(m->m);
  const auto self = std::this_thread::get_id();
  // Fails at once where MutexLock would wait; the owner may still lock again, and each success
  // needs its own unlock.
  if (m->count != 0 && m->owner != self) return kOfxStatFailed;
  m->owner = self;
  ++m->count;
  return kOfxStatOK;
}

// The entries are matched to the suite's fields by position. Several mutex functions have the same
// signature, so swapping two of them would still compile.
const OfxMultiThreadSuiteV1 kMultiThreadSuite = {
    MultiThread,  MultiThreadNumCPUs, MultiThreadIndex, MultiThreadIsSpawnedThread,
    MutexCreate,  MutexDestroy,       MutexLock,        MutexUnLock,
    MutexTryLock,
};

// ---- Messages -----------------------------------------------------------------------------------

OfxStatus MessageV1(void* handle, const char* messageType, const char* messageId,
                    const char* format, ...) {
  Host* host = Host::Current();
  if (!host) return kOfxStatErrBadHandle;
  va_list args;
  // A variadic call cannot be passed on as it is, so the arguments travel as a va_list, closed
  // before the status of postMessage is returned unchanged.
  va_start(args, format);
  const OfxStatus status =
      host->postMessage(1, handle, messageType, messageId, format, args, false);
  va_end(args);
  return status;
}

OfxStatus MessageV2(void* handle, const char* messageType, const char* messageId,
                    const char* format, ...) {
  Host* host = Host::Current();
  if (!host) return kOfxStatErrBadHandle;
  va_list args;
  va_start(args, format);
  // Differs from MessageV1 only in the suite version recorded with the message.
  const OfxStatus status =
      host->postMessage(2, handle, messageType, messageId, format, args, false);
  va_end(args);
  return status;
}

OfxStatus SetPersistentMessage(void* handle, const char* messageType, const char* messageId,
                               const char* format, ...) {
  Host* host = Host::Current();
  if (!host) return kOfxStatErrBadHandle;
  va_list args;
  va_start(args, format);
  // The final true marks the message as persistent; ClearPersistentMessage is its counterpart.
  const OfxStatus status = host->postMessage(2, handle, messageType, messageId, format, args, true);
  va_end(args);
  return status;
}

OfxStatus ClearPersistentMessage(void* handle) {
  Host* host = Host::Current();
  return host ? host->clearPersistentMessage(handle) : kOfxStatErrBadHandle;
}

const OfxMessageSuiteV1 kMessageSuiteV1 = {MessageV1};
const OfxMessageSuiteV2 kMessageSuiteV2 = {MessageV2, SetPersistentMessage, ClearPersistentMessage};

// ---- Progress -----------------------------------------------------------------------------------

void RecordProgress(void* effect, const char* event, const char* label, double value) {
  Host* host = Host::Current();
  if (host) host->recordProgress({effect, event, label ? label : "", value});
}

OfxStatus ProgressStartV1(void* effectInstance, const char* label) {
  RecordProgress(effectInstance, "start", label, 0.0);
  return kOfxStatOK;
}

OfxStatus ProgressStartV2(void* effectInstance, const char* message, const char* /*id*/) {
  RecordProgress(effectInstance, "start", message, 0.0);
  return kOfxStatOK;
}

OfxStatus ProgressUpdate(void* effectInstance, double progress) {
  // Recorded before the abort poll, so the update that is answered with a cancel appears in the
  // record too. The poll counts towards abortAfterPolls like any other.
  RecordProgress(effectInstance, "update", nullptr, progress);
  Host* host = Host::Current();
  // A progress update is also where a host lets the user cancel.
  return host && host->pollAbort() ? kOfxStatReplyNo : kOfxStatOK;
}

OfxStatus ProgressEnd(void* effectInstance) {
  // The value is 1.0 whatever the last update said, so it does not show that the work was
  // completed.
  RecordProgress(effectInstance, "end", nullptr, 1.0);
  return kOfxStatOK;
}

const OfxProgressSuiteV1 kProgressSuiteV1 = {ProgressStartV1, ProgressUpdate, ProgressEnd};
const OfxProgressSuiteV2 kProgressSuiteV2 = {ProgressStartV2, ProgressUpdate, ProgressEnd};

// ---- Interact -----------------------------------------------------------------------------------

OfxStatus InteractSwapBuffers(OfxInteractHandle interactInstance) {
  Overlay* o = Overlay::FromHandle(interactInstance);
  if (!o) return kOfxStatErrBadHandle;
  // Counts on the host that owns the overlay's plug-in, reached through its instance, which need
  // not be the current host.
  ++o->instance().plugin().host().swapBuffers;
  return kOfxStatOK;
}

OfxStatus InteractRedraw(OfxInteractHandle interactInstance) {
  Overlay* o = Overlay::FromHandle(interactInstance);
  if (!o) return kOfxStatErrBadHandle;
  ++o->instance().plugin().host().redraws;
  return kOfxStatOK;
}

OfxStatus InteractGetPropertySet(OfxInteractHandle interactInstance,
                                 OfxPropertySetHandle* property) {
  // The handle is checked before the output pointer, so a bad handle is reported even when both
  // are wrong.
  PropertySet* p = Overlay::PropertiesFromHandle(interactInstance);
  if (!p) return kOfxStatErrBadHandle;
  if (!property) return kOfxStatErrValue;
  *property = p->handle();
  return kOfxStatOK;
}

const OfxInteractSuiteV1 kInteractSuite = {InteractSwapBuffers, InteractRedraw,
                                           InteractGetPropertySet};

// ---- OpenGL render ------------------------------------------------------------------------------
// No GL render path is offered to effects: textures cannot be loaded, which a plug-in must
// handle by rendering on the CPU.

OfxStatus ClipLoadTexture(OfxImageClipHandle, OfxTime, const char*, const OfxRectD*,
                          OfxPropertySetHandle* textureHandle) {
  // Cleared so that a caller that overlooks the status does not go on with an old handle.
  if (textureHandle) *textureHandle = nullptr;
  return kOfxStatErrUnsupported;
}

// No texture is ever handed out, so no handle can be a valid one here.
OfxStatus ClipFreeTexture(OfxPropertySetHandle) { return kOfxStatErrBadHandle; }

OfxStatus FlushResources() { return kOfxStatOK; }

const OfxImageEffectOpenGLRenderSuiteV1 kOpenGLRenderSuite = {ClipLoadTexture, ClipFreeTexture,
                                                              FlushResources};

} // namespace

// These accessors return the addresses of constant tables with static storage, so a plug-in may
// keep a suite pointer even after the host that gave it is gone.
const OfxMemorySuiteV1* MemorySuite() { return &kMemorySuite; }
const OfxMultiThreadSuiteV1* MultiThreadSuite() { return &kMultiThreadSuite; }
const OfxMessageSuiteV1* MessageSuiteV1() { return &kMessageSuiteV1; }
const OfxMessageSuiteV2* MessageSuiteV2() { return &kMessageSuiteV2; }
const OfxProgressSuiteV1* ProgressSuiteV1() { return &kProgressSuiteV1; }
const OfxProgressSuiteV2* ProgressSuiteV2() { return &kProgressSuiteV2; }
const OfxInteractSuiteV1* InteractSuite() { return &kInteractSuite; }
const OfxImageEffectOpenGLRenderSuiteV1* OpenGLRenderSuite() { return &kOpenGLRenderSuite; }

} // namespace standin
