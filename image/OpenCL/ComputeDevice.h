#pragma once
// One OpenCL compute device: context, queue, pools, samplers, the kernel cache and launch, and
// the hidden OpenGL window used for OpenCL/OpenGL sharing.
//
// The library never sets a device up (no platform, context, queue, program or sampler is made
// here); a device stays in its constructed state unless a set-up outside the library fills it,
// marks it ready and binds it (DeviceManager). The accessors below answer "none" without one.
#include <cstddef>
#include <cstdint>
#include <string>

#include "image/core/QVMem.h"
#include "image/core/ThreadPool.h"
#include "platform/opencl/cl_types.h"
#include "platform/winsys/gl_window.h"

class PLOCLSimpleMemoryPool;
class PLOCLImagePool;

inline constexpr int32_t kKernelCacheSize = 1024;
inline constexpr int32_t kMaxPrograms = 10;
// Queued work is bounded by finishing the queue when this many milliseconds passed since the
// last forced finish.
inline constexpr uint32_t kForcedFinishMilliseconds = 2000;

// One kernel argument: the value's address and its size in bytes (8 for image, buffer and
// sampler handles, 4 for integers and floats).
struct KernelArg {
  const void* value;
  size_t bytes;
};

class ComputeDevice : public QVMem {
public:
  ComputeDevice();
  virtual ~ComputeDevice();
  ComputeDevice(const ComputeDevice&) = delete;
  ComputeDevice& operator=(const ComputeDevice&) = delete;

  // The cached kernel called name, created from the first program that has it on first use.
  // Names are compared by address: pass constant strings of static storage. The caller holds
  // lock. errorOut receives the OpenCL status of the creation (0 on a hit). Throws PLErr 5 when
  // the cache has no room or there is no program, PLErr 11 when no program yields the kernel.
  cl_kernel FindKernel(const char* name, cl_int* errorOut);

  // Launches the kernel called name. After argCount come argCount pairs
  // (const void* value, size_t bytes). Throws PLErr 11 when the kernel cannot be found, an
  // argument cannot be set or the launch fails; the device lock is free again on every path.
  void RunKernel(const char* name, int32_t dimensions, const size_t* globalOffset,
                 const size_t* globalSize, const size_t* localSize, int32_t argCount, ...);
  void RunKernelArgs(const char* name, int32_t dimensions, const size_t* globalOffset,
                     const size_t* globalSize, const size_t* localSize, int32_t argCount,
                     const KernelArg* args);

  // Makes the device's shared OpenGL context current on a new hidden window, remembering what
  // was current; PLErr 11 when the window or the switch fails. EndHiddenGL undoes it.
  void BeginHiddenGL();
  void EndHiddenGL();
  // Releases the hidden window's device context and destroys the window, when there is one.
  void CloseHiddenWindow();

  // Gives every resource back, in dependency order; freeBlocks also frees the set-up's two data
  // blocks. 0, or -1 after a failed OpenCL release (reported on standard output), which leaves
  // the remaining resources in place.
  int32_t Release(bool freeBlocks);
  void ReleaseKernels();

  struct KernelCacheEntry {
    const char* name;
    cl_kernel kernel;
  };

  // Fields, in the order of the data model.
  cl_int lastError = 0;
  void* deviceData[2] = {nullptr, nullptr};
  std::string description;
  cl_context context = nullptr;
  cl_command_queue queue = nullptr;
  WinGLContext sharedGLContext = nullptr;
  WinGLContext savedGLContext = nullptr;
  std::string text;
  cl_kernel currentKernel = nullptr;
  PLOCLSimpleMemoryPool* memoryPool = nullptr;
  PLOCLImagePool* imagePool = nullptr;
  cl_sampler samplers[3] = {};
  uint32_t lastFinishTime = 0;
  uint8_t ownsWindow = 0;
  WinWindow ownWindow = nullptr;
  WinDC ownDC = nullptr;
  WinGLContext ownGLContext = nullptr;
  WinDC savedDC = nullptr;
  WinDC hiddenDC = nullptr;
  WinWindow hiddenWindow = nullptr;
  KernelCacheEntry kernelCache[kKernelCacheSize] = {};
  int32_t kernelCount = 0;
  int32_t programCount = 0;
  cl_program programs[kMaxPrograms] = {};
  // [component type 0 to 3][channels - 1]: the device supports an OpenCL image of that layout.
  uint8_t imageFormats[4][4] = {};
  uint8_t ready = 0;
  SpinLock lock;
  // Serialises whole GPU forward-warp renders on this device.
  QVMP_BinarySemaphore warpSemaphore{true};
};

// The window class of the hidden OpenGL windows (registered by the device set-up).
inline constexpr const char* kHiddenWindowClass = "TalvixWindowClass";

// A hidden 100 x 100 window with an OpenGL pixel format and, when context is given, a rendering
// context. False with every output cleared and nothing left open when a step fails.
bool CreateHiddenGLWindow(WinWindow* window, WinGLContext* context, WinDC* dc);

// The calling thread's device and its parts; none, null or false without a device.
cl_command_queue OCLCurrentQueue();
cl_context OCLCurrentContext();
PLOCLSimpleMemoryPool* OCLCurrentMemoryPool();
PLOCLImagePool* OCLCurrentImagePool();
void OCLFinishCurrentQueue();
// The device supports an OpenCL image of channels (1 to 4) of componentType (PLPixelType code);
// false without a ready device.
bool OCLImageFormatSupported(int32_t channels, int32_t componentType);
