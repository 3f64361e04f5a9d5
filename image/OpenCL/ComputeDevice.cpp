/*
 * Launches named OpenCL kernels on one device, manages the hidden OpenGL window, and takes the
 * device down again. A launch passes from RunKernel, which gathers the variadic pairs, to
 * RunKernelArgs, which under the device lock finds the kernel, sets its arguments and enqueues it;
 * FindKernel fills the cache on first use. OpenCL entries are tested for null before use, and a
 * missing one is either skipped or treated as a failed call. BeginHiddenGL and EndHiddenGL must be
 * paired, because they share one set of saved handles. The free functions at the end read the
 * calling thread's device.
 */
#include "ComputeDevice.h"

#include <cstdarg>
#include <cstdio>

#include "DeviceManager.h"
#include "OCLMemoryPools.h"
#include "platform/opencl/cl_api.h"

namespace {
// The OpenCL status of a call whose entry is missing from the function table.
constexpr cl_int kMissingEntry = CL_INVALID_OPERATION;

// Holds a spin lock for one scope.
class SpinLockGuard {
public:
  // The destructor unlocks on every exit from the scope, including a thrown exception.
  explicit SpinLockGuard(SpinLock& lock) : lock_(lock) { lock_.Lock(); }
  ~SpinLockGuard() { lock_.Unlock(); }
  // A copy would unlock the same lock a second time, so copying is ruled out.
  SpinLockGuard(const SpinLockGuard&) = delete;
  SpinLockGuard& operator=(const SpinLockGuard&) = delete;

private:
  SpinLock& lock_;
};

// The caller passes its own __LINE__, so the printed location identifies the release step that
// failed.
void ReportReleaseFailure(const char* what, int line) {
  std::printf("Error: %s\n", what);
  std::printf("Location : %s:%d\n", "..\\OpenCL\\QVOpenCLMultiDevs", line);
}
} // namespace

ComputeDevice::ComputeDevice() = default;

// Passing false leaves the deviceData blocks unfreed; a caller that wants them freed calls
// Release(true) before destruction.
ComputeDevice::~ComputeDevice() { Release(false); }

// ---------------------------------------------------------------------------------------------
// Kernels

cl_kernel ComputeDevice::FindKernel(const char* name, cl_int* errorOut) {
  // With a local fallback the code below can write the status without testing errorOut each time.
  cl_int localError = 0;
  cl_int* error = errorOut ? errorOut : &localError;
  for (int32_t i = 0; i < kernelCount; ++i) {
    // Equal text at two addresses counts as two names and takes two entries, each with its own
    // kernel object.
    if (kernelCache[i].name == name) {
      *error = 0;
      currentKernel = kernelCache[i].kernel;
      return currentKernel;
    }
  }
  // Tested after the lookup, so a full cache still serves hits. With kernelCount at 1023 the last
  // place is filled; at 1024 a new name throws before any kernel is created.
  if (kernelCount >= kKernelCacheSize) PLThrow(kPLErrInvalid);
  if (programCount <= 0) PLThrow(kPLErrInvalid);
  const OpenCLFunctions& cl = OpenCL();
  cl_kernel kernel = nullptr;
  *error = kMissingEntry;
  // Programs are tried in index order and the first that yields the kernel wins. If no slot can be
  // tried, the status stays kMissingEntry.
  for (int32_t p = 0; p < programCount && p < kMaxPrograms; ++p) {
    if (!programs[p] || !cl.clCreateKernel) continue;
    *error = CL_SUCCESS;
    kernel = cl.clCreateKernel(programs[p], name, error);
    if (kernel && *error == CL_SUCCESS) break;
    // A handle that came with an error status is given back before the next program is tried, so
    // it does not leak.
    if (kernel && cl.clReleaseKernel) cl.clReleaseKernel(kernel);
    kernel = nullptr;
    // A null kernel reported as success is turned into an error, so the status never reads as
    // success when the search ends empty-handed.
    if (*error == CL_SUCCESS) *error = CL_INVALID_KERNEL_NAME;
  }
  if (!kernel) PLThrow(kPLErrNoDevice);
  // The entry just stored may take the last place: that is still a success.
  kernelCache[kernelCount].name = name;
  kernelCache[kernelCount].kernel = kernel;
  ++kernelCount;
  currentKernel = kernel;
  return kernel;
}

void ComputeDevice::RunKernel(const char* name, int32_t dimensions, const size_t* globalOffset,
                              const size_t* globalSize, const size_t* localSize, int32_t argCount,
                              ...) {
  if (argCount < 0) PLThrow(kPLErrNoDevice);
  // Up to 32 arguments stay on the stack; 33 or more use a heap block. That block is declared at
  // function scope because args must stay valid until RunKernelArgs returns.
  KernelArg inline_[32];
  QVMemBlock heap;
  KernelArg* args = inline_;
  if (argCount > 32) {
    heap = QVMemBlock(QVMemCheckedSize(static_cast<uint64_t>(argCount), sizeof(KernelArg)));
    args = heap.as<KernelArg>();
  }
  va_list list;
  va_start(list, argCount);
  for (int32_t i = 0; i < argCount; ++i) {
    args[i].value = va_arg(list, const void*);
    // The size is read as size_t, so callers must pass exactly that type: a plain literal 4 is an
    // int and would make this read undefined.
    args[i].bytes = va_arg(list, size_t);
  }
  va_end(list);
  RunKernelArgs(name, dimensions, globalOffset, globalSize, localSize, argCount, args);
}

void ComputeDevice::RunKernelArgs(const char* name, int32_t dimensions, const size_t* globalOffset,
                                  const size_t* globalSize, const size_t* localSize,
                                  int32_t argCount, const KernelArg* args) {
  // Failures are collected here and thrown after the lock's scope has closed. Callers therefore
  // see kPLErrNoDevice even where FindKernel threw kPLErrInvalid.
  bool failed = false;
  {
    // Arguments are state of the one kernel object all threads share: lookup, arguments and
    // enqueue are one step per device.
    SpinLockGuard guard(lock);
    cl_kernel kernel = nullptr;
    try {
      cl_int error = 0;
      kernel = FindKernel(name, &error);
    } catch (PLErr) {
      failed = true;
    }
    const OpenCLFunctions& cl = OpenCL();
    // Stops at the first argument that fails, and the kernel is then not enqueued. clSetKernelArg
    // copies the value, so the argument memory is needed only during the call.
    for (int32_t i = 0; !failed && i < argCount; ++i) {
      cl_int status = cl.clSetKernelArg ? cl.clSetKernelArg(kernel, static_cast<cl_uint>(i),
                                                            args[i].bytes, args[i].value)
                                        : kMissingEntry;
      if (status != CL_SUCCESS) failed = true;
    }
    if (!failed) {
      cl_int status =
          cl.clEnqueueNDRangeKernel
              ? cl.clEnqueueNDRangeKernel(queue, kernel, static_cast<cl_uint>(dimensions),
                                          globalOffset, globalSize, localSize, 0, nullptr, nullptr)
              : kMissingEntry;
      if (status != CL_SUCCESS) {
        failed = true;
      } else {
        uint32_t now = WindowSystem().milliseconds();
        // Unsigned subtraction survives the counter's wrap: from 0xFFFFFF00 to 0x00000800 gives
        // 2304, which is above 2000 and forces a finish.
        if (now - lastFinishTime > kForcedFinishMilliseconds) {
          // The wait happens with the device lock held, so other threads' launches on this device
          // wait too.
          if (cl.clFinish) cl.clFinish(queue);
          lastFinishTime = now;
        }
      }
    }
  }
  if (failed) PLThrow(kPLErrNoDevice);
}

// Entries are cleared whatever the release returns, so the cache always ends empty; lastError
// keeps the status of the last kernel released. No lock is taken here.
void ComputeDevice::ReleaseKernels() {
  const OpenCLFunctions& cl = OpenCL();
  for (int32_t i = 0; i < kernelCount; ++i) {
    if (kernelCache[i].kernel)
      lastError = cl.clReleaseKernel ? cl.clReleaseKernel(kernelCache[i].kernel) : kMissingEntry;
    kernelCache[i].name = nullptr;
    kernelCache[i].kernel = nullptr;
  }
  kernelCount = 0;
  currentKernel = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Hidden OpenGL window

bool CreateHiddenGLWindow(WinWindow* window, WinGLContext* context, WinDC* dc) {
  const WindowSystemFunctions& ws = WindowSystem();
  auto clear = [&] {
    if (window) *window = nullptr;
    if (context) *context = nullptr;
    if (dc) *dc = nullptr;
  };
  // Clearing first means the early returns below already leave null outputs.
  clear();
  if (!window || !dc) return false;
  WinWindow w =
      ws.createWindow(kWinExStyleAppWindow, kHiddenWindowClass, "GL",
                      kWinStyleOverlappedWindow | kWinStyleClipSiblings | kWinStyleClipChildren, 0,
                      0, 100, 100, nullptr, nullptr, ws.moduleHandle(), nullptr);
  if (!w) return false;
  WinDC d = ws.getDC(w);
  if (!d) {
    ws.destroyWindow(w);
    return false;
  }
  // From here on both the window and its device context exist, and the context must go back while
  // its window is still alive.
  auto fail = [&] {
    ws.releaseDC(w, d);
    ws.destroyWindow(w);
    clear();
    return false;
  };
  PixelFormatDescriptor request{};
  request.size = sizeof(PixelFormatDescriptor);
  request.version = 1;
  request.flags = kPixelFormatDrawToWindow | kPixelFormatSupportOpenGL;
  request.pixelType = kPixelTypeRGBA;
  request.colorBits = 32;
  int32_t format = ws.choosePixelFormat(d, &request);
  if (format == 0) return fail();
  if (!ws.setPixelFormat(d, format, &request)) return fail();
  PixelFormatDescriptor chosen{};
  // Only the success of the query matters; the contents of chosen are not read.
  if (!ws.describePixelFormat(d, format, sizeof(chosen), &chosen)) return fail();
  // A rendering context can be created only once the device context has a pixel format, so this
  // step comes last.
  if (context) {
    WinGLContext c = ws.createContext(d);
    if (!c) return fail();
    *context = c;
  }
  *window = w;
  *dc = d;
  return true;
}

void ComputeDevice::BeginHiddenGL() {
  const WindowSystemFunctions& ws = WindowSystem();
  // Saved before anything is switched, so that EndHiddenGL can restore it. A second Begin without
  // an End would overwrite these handles.
  savedDC = ws.currentDC();
  savedGLContext = ws.currentContext();
  if (!CreateHiddenGLWindow(&hiddenWindow, nullptr, &hiddenDC)) {
    hiddenWindow = nullptr;
    hiddenDC = nullptr;
    PLThrow(kPLErrNoDevice);
  }
  if (!ws.makeCurrent(hiddenDC, sharedGLContext)) {
    // No switch happened: the window made for it goes again, and what was current stays so.
    CloseHiddenWindow();
    PLThrow(kPLErrNoDevice);
  }
}

void ComputeDevice::EndHiddenGL() {
  const WindowSystemFunctions& ws = WindowSystem();
  // The previous context is restored before the window is destroyed, so the window is no longer in
  // use by then. If nothing was current, the saved handles are null and nothing is current
  // afterwards.
  ws.makeCurrent(savedDC, savedGLContext);
  CloseHiddenWindow();
}

void ComputeDevice::CloseHiddenWindow() {
  const WindowSystemFunctions& ws = WindowSystem();
  if (hiddenWindow && hiddenDC) ws.releaseDC(hiddenWindow, hiddenDC);
  if (hiddenWindow) ws.destroyWindow(hiddenWindow);
  // Nulling both handles makes a repeated call do nothing, which Release relies on when no hidden
  // window is open.
  hiddenWindow = nullptr;
  hiddenDC = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Release

int32_t ComputeDevice::Release(bool freeBlocks) {
  const OpenCLFunctions& cl = OpenCL();
  const WindowSystemFunctions& ws = WindowSystem();
  // A device being taken down is no longer usable, whatever the outcome.
  ready = 0;
  // A hidden window whose switch was never undone goes with the device, whatever fails later.
  CloseHiddenWindow();
  // The pools go while the queue and context are still held.
  delete memoryPool;
  memoryPool = nullptr;
  delete imagePool;
  imagePool = nullptr;
  if (freeBlocks) {
    QVMemFree(deviceData[0]);
    QVMemFree(deviceData[1]);
    deviceData[0] = deviceData[1] = nullptr;
  }
  for (cl_sampler& sampler : samplers) {
    if (sampler && cl.clReleaseSampler) cl.clReleaseSampler(sampler);
    sampler = nullptr;
  }
  if (queue) {
    cl_int status = cl.clReleaseCommandQueue ? cl.clReleaseCommandQueue(queue) : kMissingEntry;
    // A failure returns with the queue handle kept. Calling Release again retries from here, since
    // the earlier steps have nulled what they released.
    if (status != CL_SUCCESS) {
      ReportReleaseFailure("clReleaseCommandQueue failed.(queue)", __LINE__);
      return -1;
    }
    queue = nullptr;
  }
  ReleaseKernels();
  for (int32_t p = 0; p < programCount && p < kMaxPrograms; ++p) {
    if (!programs[p]) continue;
    cl_uint references = 0;
    cl_int status =
        cl.clGetProgramInfo
            ? cl.clGetProgramInfo(programs[p], CL_PROGRAM_REFERENCE_COUNT, 4, &references, nullptr)
            : kMissingEntry;
    if (status != CL_SUCCESS) {
      ReportReleaseFailure("clGetProgramInfo failed.", __LINE__);
      return -1;
    }
    if (references != 0) {
      status = cl.clReleaseProgram ? cl.clReleaseProgram(programs[p]) : kMissingEntry;
      if (status != CL_SUCCESS) {
        ReportReleaseFailure("clReleaseProgram failed.", __LINE__);
        return -1;
      }
      programs[p] = nullptr;
    }
  }
  // Reset only after the whole loop has passed; on a retry after a failure, slots already released
  // are null and are skipped.
  programCount = 0;
  if (context) {
    cl_uint references = 0;
    cl_int status = cl.clGetContextInfo ? cl.clGetContextInfo(context, CL_CONTEXT_REFERENCE_COUNT,
                                                              4, &references, nullptr)
                                        : kMissingEntry;
    if (status != CL_SUCCESS) {
      ReportReleaseFailure("clGetContextInfo failed.", __LINE__);
      return -1;
    }
    if (references != 0) {
      status = cl.clReleaseContext ? cl.clReleaseContext(context) : kMissingEntry;
      if (status != CL_SUCCESS) {
        ReportReleaseFailure("clReleaseContext failed.", __LINE__);
        return -1;
      }
    }
    context = nullptr;
  }
  if (ownsWindow) {
    // The rendering context is deleted before its device context is released, and both go before
    // the window.
    if (ownGLContext) ws.deleteContext(ownGLContext);
    if (ownDC) ws.releaseDC(ownWindow, ownDC);
    ownGLContext = nullptr;
    ownDC = nullptr;
  }
  if (ownWindow) ws.destroyWindow(ownWindow);
  ownWindow = nullptr;
  // This handle is only forgotten; no delete call is made through it.
  sharedGLContext = nullptr;
  return 0;
}

// ---------------------------------------------------------------------------------------------
// The calling thread's device

cl_command_queue OCLCurrentQueue() {
  ComputeDevice* device = DeviceManager::CurrentDevice();
  return device ? device->queue : nullptr;
}

cl_context OCLCurrentContext() {
  ComputeDevice* device = DeviceManager::CurrentDevice();
  return device ? device->context : nullptr;
}

PLOCLSimpleMemoryPool* OCLCurrentMemoryPool() {
  ComputeDevice* device = DeviceManager::CurrentDevice();
  return device ? device->memoryPool : nullptr;
}

PLOCLImagePool* OCLCurrentImagePool() {
  ComputeDevice* device = DeviceManager::CurrentDevice();
  return device ? device->imagePool : nullptr;
}

void OCLFinishCurrentQueue() {
  ComputeDevice* device = DeviceManager::CurrentDevice();
  if (device && device->queue && OpenCL().clFinish) OpenCL().clFinish(device->queue);
}

bool OCLImageFormatSupported(int32_t channels, int32_t componentType) {
  ComputeDevice* device = DeviceManager::CurrentDevice();
  // The ranges are checked before the table is indexed: channels 4 with type 3 reads the last
  // cell, [3][3].
  if (!device || channels < 1 || channels > 4 || componentType < 0 || componentType > 3 ||
      !device->ready)
    return false;
  return device->imageFormats[componentType][channels - 1] != 0;
}
