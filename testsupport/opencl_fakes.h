#pragma once
// A fake OpenCL runtime, window system and OpenGL recorder for the GPU back end's tests.
//
// The fake answers as a device would: memory objects hold real bytes (images are packed by
// their format), kernels are created from programs that list the names they hold, and every
// call is recorded. Failures are injected per entry point by count.
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "image/OpenCL/ComputeDevice.h"
#include "image/OpenCL/DeviceManager.h"
#include "platform/opencl/cl_api.h"
#include "platform/winsys/gl_api.h"
#include "platform/winsys/gl_window.h"

namespace vtest::fake {

struct MemObject {
  bool image = false;
  size_t bytes = 0;
  size_t width = 0, height = 0, pixelBytes = 0;
  cl_image_format format{};
  std::vector<uint8_t> data;
};

struct SetArg {
  cl_kernel kernel;
  cl_uint index;
  size_t size;
  std::vector<uint8_t> value;
};

struct Launch {
  cl_kernel kernel;
  cl_uint dimensions;
  std::vector<size_t> global;
  bool offset, local;
  // The bytes every live memory object held when the kernel was launched.
  std::map<cl_mem, std::vector<uint8_t>> contents;
};

struct CL {
  // Live objects and what happened to them.
  std::map<cl_mem, MemObject> mems;
  std::vector<cl_mem> releasedMems;
  int createdImages = 0, createdBuffers = 0;
  std::map<cl_program, std::set<std::string>> programKernels; // "*" holds every name
  std::map<cl_kernel, std::string> kernels;
  int createKernelCalls = 0, releasedKernels = 0;
  std::vector<SetArg> args;
  std::vector<Launch> launches;
  int finishes = 0;
  std::vector<std::string> log; // release order of device resources
  std::vector<size_t> mapSizes;
  std::vector<size_t> writePitches;
  int writes = 0, reads = 0, acquires = 0, glReleases = 0;
  // Failure injection: the next n calls of an entry fail.
  int failCreateImage = 0, failCreateBuffer = 0, failMap = 0, failUnmap = 0, failWriteImage = 0,
      failReadImage = 0, failReleaseQueue = 0, failEnqueue = 0, failCreateFromGL = 0,
      failAcquire = 0;
  int failSetArgIndex = -1;
  std::string failKernel;            // every launch of the kernel of this name fails
  int createFromGLBeforeFailure = 0; // shares that succeed before failCreateFromGL applies
  cl_uint programReferences = 1;

  OpenCLFunctions table{};
};

CL& State();
// Resets the state and installs the fake table.
void InstallCL();
cl_mem NewBufferObject(size_t bytes); // a buffer the fake knows, outside any pool
cl_context Context();
cl_command_queue Queue();
cl_program NewProgram(std::initializer_list<const char*> names); // "*" for every name
cl_sampler NewSampler();
// The names of the kernels launched so far, in launch order.
std::vector<std::string> LaunchedKernels();

// Window system: handles are counted so that tests can see what is left open.
struct WS {
  uint32_t clock = 0;
  int failStep = -1;       // 0 createWindow, 1 getDC, 2 choose, 3 set, 4 describe, 5 createContext
  int failMakeCurrent = 0; // the next n switches fail and change nothing
  int windowsOpen = 0, dcsOpen = 0, contextsOpen = 0;
  int unregisterCalls = 0, otherCalls = 0, makeCurrentCalls = 0;
  std::string lastClass, lastTitle;
  uint32_t lastExStyle = 0, lastStyle = 0;
  int32_t lastWidth = 0, lastHeight = 0;
  PixelFormatDescriptor lastRequest{};
  WinDC currentDC = nullptr;
  WinGLContext currentContext = nullptr;
  std::vector<std::string> log;
  WindowSystemFunctions table{};
};
WS& Window();
void InstallWindowSystem();
WinWindow NewWindowHandle();
WinDC NewDCHandle();
WinGLContext NewContextHandle();

// OpenGL recorder with one texture description.
struct GL {
  GLint width = 0, height = 0, red = 0, alpha = 0, luminance = 0, intensity = 0, redType = 0;
  int pushes = 0, pops = 0, binds = 0, unbinds = 0, finishes = 0, calls = 0;
  int sharedReleases = 0;
  GLFunctions table{};
};
GL& GLState();
void InstallGL();

// A device set up on the fake runtime and bound to the calling thread: secondary device 0 of the
// process-wide manager, with a context, a queue, one program holding every kernel, three
// samplers, every image format, and both pools. The destructor resets the manager and removes
// the fakes.
class Device {
public:
  explicit Device(bool pools = true);
  ~Device();
  ComputeDevice* operator->() const { return device; }
  ComputeDevice* device;
};

template <class T> T ArgValue(const SetArg& a) {
  T v{};
  std::memcpy(&v, a.value.data(), sizeof(T) < a.value.size() ? sizeof(T) : a.value.size());
  return v;
}

} // namespace vtest::fake
