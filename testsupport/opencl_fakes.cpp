/*
 * Stands in for OpenCL, the window system and OpenGL by filling their function tables with host
 * functions that record calls and return made-up handles. Memory objects are plain byte vectors,
 * so writes, reads and maps really move data, while an enqueued kernel is only recorded and
 * computes nothing. Three function-local statics, reached through State(), Window() and GLState(),
 * hold the records, the failure settings and the tables themselves. Each install function clears
 * its static before registering the table, so failure settings and handles needed by a test are
 * made after installation. Device installs all three and then puts a ready device into the
 * manager; its destructor undoes this.
 */
#include "testsupport/opencl_fakes.h"

#include "image/OpenCL/OCLMemoryPools.h"

namespace vtest::fake {
namespace {
// Shared by all handle kinds and not reset by the install functions, so a handle kept from an
// earlier installation cannot match a newer object. The first handle given out is 0x10010.
uintptr_t gNextHandle = 0x10000;
// Handles are just numbers cast to pointer types: they serve as map keys and non-null results, and
// must not be dereferenced.
template <class T> T NewHandle() {
  gNextHandle += 16;
  return reinterpret_cast<T>(gNextHandle);
}

// Channel count times channel size. Orders other than the three named count as 4 channels, and
// data types other than 8-bit normalized and float as 2 bytes: CL_RGBA with CL_FLOAT gives 4 * 4 =
// 16, CL_RG with CL_HALF_FLOAT gives 2 * 2 = 4.
size_t PixelBytes(const cl_image_format& f) {
  size_t channels = f.image_channel_order == CL_R     ? 1
                    : f.image_channel_order == CL_RG  ? 2
                    : f.image_channel_order == CL_RGB ? 3
                                                      : 4;
  size_t bytes = f.image_channel_data_type == CL_UNORM_INT8 ? 1
                 : f.image_channel_data_type == CL_FLOAT    ? 4
                                                            : 2;
  return channels * bytes;
}

// Uses up one planned failure. A counter of 2 makes the next two calls fail and the third succeed;
// zero or a negative value never fails and stays as it is.
bool Fail(int& counter) {
  if (counter <= 0) return false;
  --counter;
  return true;
}

void SetError(cl_int* e, cl_int v) {
  if (e) *e = v;
}

// --- OpenCL entry points
cl_int Finish(cl_command_queue) {
  ++State().finishes;
  return CL_SUCCESS;
}
cl_kernel CreateKernel(cl_program program, const char* name, cl_int* error) {
  CL& s = State();
  // Counts attempts, including those refused below for an unknown program or name.
  ++s.createKernelCalls;
  auto it = s.programKernels.find(program);
  // The name "*" in a program's set accepts any kernel name. Otherwise the exact name must have
  // been given to NewProgram.
  if (it == s.programKernels.end() || (!it->second.count("*") && !it->second.count(name))) {
    SetError(error, CL_INVALID_KERNEL_NAME);
    return nullptr;
  }
  // Asking twice for the same name gives two distinct handles, so launches and arguments can be
  // told apart by kernel object.
  cl_kernel k = NewHandle<cl_kernel>();
  s.kernels[k] = name;
  SetError(error, CL_SUCCESS);
  return k;
}
cl_int ReleaseKernel(cl_kernel k) {
  ++State().releasedKernels;
  State().kernels.erase(k);
  State().log.push_back("kernel");
  return CL_SUCCESS;
}
cl_int ReleaseProgram(cl_program) {
  State().log.push_back("program");
  return CL_SUCCESS;
}
cl_int GetProgramInfo(cl_program, cl_program_info what, size_t size, void* value, size_t*) {
  State().log.push_back("programinfo");
  // The query is logged before this check, so a refused one still shows in the order of calls. The
  // size must be that of a cl_uint, 4 bytes.
  if (what != CL_PROGRAM_REFERENCE_COUNT || size != 4) return CL_INVALID_VALUE;
  // The count is whatever the test put in programReferences; ReleaseProgram does not lower it.
  std::memcpy(value, &State().programReferences, 4);
  return CL_SUCCESS;
}
cl_int GetContextInfo(cl_context, cl_context_info what, size_t size, void* value, size_t*) {
  State().log.push_back("contextinfo");
  if (what != CL_CONTEXT_REFERENCE_COUNT || size != 4) return CL_INVALID_VALUE;
  cl_uint one = 1;
  std::memcpy(value, &one, 4);
  return CL_SUCCESS;
}
cl_int SetKernelArg(cl_kernel k, cl_uint index, size_t size, const void* value) {
  CL& s = State();
  // Matches on the index alone, so the setting hits that argument of any kernel and stays in force
  // until changed, unlike the counters used by Fail.
  if (static_cast<int>(index) == s.failSetArgIndex) return CL_INVALID_ARG_VALUE;
  const uint8_t* v = static_cast<const uint8_t*>(value);
  // The argument bytes are copied because the caller's variable may be gone by the time a test
  // looks at them. The value pointer must be readable for size bytes.
  s.args.push_back({k, index, size, std::vector<uint8_t>(v, v + size)});
  return CL_SUCCESS;
}
cl_int EnqueueNDRange(cl_command_queue, cl_kernel k, cl_uint dims, const size_t* offset,
                      const size_t* global, const size_t* local, cl_uint, const cl_event*,
                      cl_event*) {
  CL& s = State();
  if (Fail(s.failEnqueue)) return CL_OUT_OF_RESOURCES;
  // Fails by kernel name rather than by call count, which lets a test break one stage of a chain
  // of kernels. Nothing is used up, so launches of that name keep failing.
  if (!s.failKernel.empty()) {
    auto name = s.kernels.find(k);
    if (name != s.kernels.end() && name->second == s.failKernel) return CL_OUT_OF_RESOURCES;
  }
  // Copies the bytes of all live memory objects at the moment of launch. Buffers may be rewritten
  // or released afterwards, and this copy still shows what the kernel would have read. The cost
  // grows with the live memory, so tests should keep their images small.
  std::map<cl_mem, std::vector<uint8_t>> contents;
  for (const auto& [m, o] : s.mems) contents[m] = o.data;
  s.launches.push_back({k, dims, std::vector<size_t>(global, global + dims), offset != nullptr,
                        local != nullptr, std::move(contents)});
  return CL_SUCCESS;
}
cl_mem CreateBuffer(cl_context, cl_mem_flags, size_t size, void*, cl_int* error) {
  CL& s = State();
  if (Fail(s.failCreateBuffer)) {
    SetError(error, CL_MEM_OBJECT_ALLOCATION_FAILURE);
    return nullptr;
  }
  ++s.createdBuffers;
  SetError(error, CL_SUCCESS);
  return NewBufferObject(size);
}
cl_int ReleaseMemObject(cl_mem m) {
  CL& s = State();
  // An unknown handle or a second release finds nothing to erase and returns an error, and
  // releasedMems then gets no entry.
  if (!s.mems.erase(m)) return CL_INVALID_MEM_OBJECT;
  s.releasedMems.push_back(m);
  return CL_SUCCESS;
}
void* MapBuffer(cl_command_queue, cl_mem m, cl_bool, cl_map_flags, size_t offset, size_t size,
                cl_uint, const cl_event*, cl_event*, cl_int* error) {
  CL& s = State();
  auto it = s.mems.find(m);
  // The planned failure is tested first, so it is used up even when the handle or range is bad
  // too. The range must end inside the buffer: offset 32 with size 40 in a 64-byte buffer reaches
  // 72 and is refused.
  if (Fail(s.failMap) || it == s.mems.end() || offset + size > it->second.bytes) {
    SetError(error, CL_INVALID_VALUE);
    return nullptr;
  }
  s.mapSizes.push_back(size);
  SetError(error, CL_SUCCESS);
  // Points straight into the object's storage, so writes through it take effect at once and Unmap
  // has nothing to copy back. The pointer is valid until the object is released or the state is
  // reset.
  return it->second.data.data() + offset;
}
cl_int Unmap(cl_command_queue, cl_mem, void*, cl_uint, const cl_event*, cl_event*) {
  return Fail(State().failUnmap) ? CL_INVALID_VALUE : CL_SUCCESS;
}
cl_mem CreateImage2D(cl_context, cl_mem_flags, const cl_image_format* format, size_t w, size_t h,
                     size_t, void*, cl_int* error) {
  CL& s = State();
  if (Fail(s.failCreateImage)) {
    SetError(error, CL_MEM_OBJECT_ALLOCATION_FAILURE);
    return nullptr;
  }
  ++s.createdImages;
  cl_mem m = NewHandle<cl_mem>();
  MemObject& o = s.mems[m];
  o.image = true;
  o.format = *format;
  o.width = w;
  o.height = h;
  o.pixelBytes = PixelBytes(*format);
  o.bytes = w * h * o.pixelBytes;
  // Starts as zeros, stored as packed rows of w * pixelBytes; the read and write functions rely on
  // this row step.
  o.data.assign(o.bytes, 0);
  SetError(error, CL_SUCCESS);
  return m;
}
cl_int WriteImage(cl_command_queue, cl_mem m, cl_bool, const size_t* origin, const size_t* region,
                  size_t pitch, size_t, const void* ptr, cl_uint, const cl_event*, cl_event*) {
  CL& s = State();
  auto it = s.mems.find(m);
  // Only regions starting at column 0 and row 0 are supported; another origin is an error.
  if (Fail(s.failWriteImage) || it == s.mems.end() || origin[0] || origin[1])
    return CL_INVALID_VALUE;
  MemObject& o = it->second;
  if (region[0] > o.width || region[1] > o.height) return CL_INVALID_VALUE;
  // The region may be narrower than the image, so source and destination have separate row steps.
  // Writing 3 pixels per row into an image 4 wide with 4-byte pixels copies 12 bytes to offsets 0,
  // 16, 32 and so on.
  size_t rowBytes = region[0] * o.pixelBytes;
  if (pitch == 0) pitch = rowBytes;
  ++s.writes;
  // Holds the pitch in effect, so a caller passing 0 is recorded with the packed row size.
  s.writePitches.push_back(pitch);
  for (size_t y = 0; y < region[1]; ++y)
    std::memcpy(o.data.data() + y * o.width * o.pixelBytes,
                static_cast<const uint8_t*>(ptr) + y * pitch, rowBytes);
  return CL_SUCCESS;
}
cl_int ReadImage(cl_command_queue, cl_mem m, cl_bool, const size_t* origin, const size_t* region,
                 size_t pitch, size_t, void* ptr, cl_uint, const cl_event*, cl_event*) {
  CL& s = State();
  auto it = s.mems.find(m);
  if (Fail(s.failReadImage) || it == s.mems.end() || origin[0] || origin[1])
    return CL_INVALID_VALUE;
  MemObject& o = it->second;
  if (region[0] > o.width || region[1] > o.height) return CL_INVALID_VALUE;
  size_t rowBytes = region[0] * o.pixelBytes;
  if (pitch == 0) pitch = rowBytes;
  ++s.reads;
  // Copies just the region's bytes in each row, so any padding in the caller's memory between rows
  // keeps its contents.
  for (size_t y = 0; y < region[1]; ++y)
    std::memcpy(static_cast<uint8_t*>(ptr) + y * pitch, o.data.data() + y * o.width * o.pixelBytes,
                rowBytes);
  return CL_SUCCESS;
}
cl_mem CreateFromGL(cl_context, cl_mem_flags, cl_uint, int, cl_uint, cl_int* error) {
  CL& s = State();
  // Lets a number of calls through before the planned failures begin. With 1 here and
  // failCreateFromGL at 1, the first call succeeds, the second fails and the third succeeds.
  if (s.createFromGLBeforeFailure > 0)
    --s.createFromGLBeforeFailure;
  else if (Fail(s.failCreateFromGL)) {
    SetError(error, CL_INVALID_OPERATION);
    return nullptr;
  }
  // Shared images take the recorded texture's size, as RGBA float.
  cl_mem m = NewHandle<cl_mem>();
  MemObject& o = s.mems[m];
  o.image = true;
  o.format = {CL_RGBA, CL_FLOAT};
  o.width = static_cast<size_t>(GLState().width);
  o.height = static_cast<size_t>(GLState().height);
  o.pixelBytes = 16;
  o.bytes = o.width * o.height * 16;
  o.data.assign(o.bytes, 0);
  SetError(error, CL_SUCCESS);
  return m;
}
cl_int Acquire(cl_command_queue, cl_uint, const cl_mem*, cl_uint, const cl_event*, cl_event*) {
  // Counted before the failure test, so a refused acquire is included; compare with glReleases
  // with that in mind.
  ++State().acquires;
  return Fail(State().failAcquire) ? CL_INVALID_OPERATION : CL_SUCCESS;
}
cl_int ReleaseGL(cl_command_queue, cl_uint, const cl_mem*, cl_uint, const cl_event*, cl_event*) {
  ++State().glReleases;
  return CL_SUCCESS;
}
cl_int ReleaseSampler(cl_sampler) {
  State().log.push_back("sampler");
  return CL_SUCCESS;
}
cl_int ReleaseQueue(cl_command_queue) {
  State().log.push_back("queue");
  return Fail(State().failReleaseQueue) ? CL_INVALID_COMMAND_QUEUE : CL_SUCCESS;
}
cl_int ReleaseContext(cl_context) {
  State().log.push_back("context");
  return CL_SUCCESS;
}

// --- Window system
WinWindow CreateWindow(uint32_t exStyle, const char* cls, const char* title, uint32_t style,
                       int32_t, int32_t, int32_t w, int32_t h, WinWindow, void*, WinModule, void*) {
  WS& s = Window();
  s.lastClass = cls;
  s.lastTitle = title;
  s.lastExStyle = exStyle;
  s.lastStyle = style;
  s.lastWidth = w;
  s.lastHeight = h;
  // failStep picks the stage of window and context creation that fails: 0 window, 1 device
  // context, 2 choosing a format, 3 setting it, 4 describing it, 5 GL context. The request is
  // recorded before this check, and the open counts rise only on success, so a complete cleanup
  // brings them back to 0.
  if (s.failStep == 0) return nullptr;
  ++s.windowsOpen;
  return NewWindowHandle();
}
int32_t DestroyWindow(WinWindow) {
  --Window().windowsOpen;
  Window().log.push_back("destroyWindow");
  return 1;
}
int32_t UnregisterClass(const char* cls, WinModule module) {
  ++Window().unregisterCalls;
  Window().lastClass = cls;
  if (module) ++Window().otherCalls;
  return 0;
}
WinDC GetDC(WinWindow) {
  if (Window().failStep == 1) return nullptr;
  ++Window().dcsOpen;
  return NewDCHandle();
}
int32_t ReleaseDC(WinWindow, WinDC) {
  --Window().dcsOpen;
  Window().log.push_back("releaseDC");
  return 1;
}
int32_t Choose(WinDC, const PixelFormatDescriptor* request) {
  Window().lastRequest = *request;
  // 7 is the only format number SetFormat accepts, so a caller has to pass on the number it got
  // from here; 0 reports failure.
  return Window().failStep == 2 ? 0 : 7;
}
int32_t SetFormat(WinDC, int32_t format, const PixelFormatDescriptor*) {
  return Window().failStep == 3 || format != 7 ? 0 : 1;
}
int32_t Describe(WinDC, int32_t, uint32_t bytes, PixelFormatDescriptor*) {
  // Succeeds only when the caller passes 40 as the size, and leaves the descriptor unwritten.
  return Window().failStep == 4 || bytes != 40 ? 0 : 1;
}
WinGLContext CreateContext(WinDC) {
  if (Window().failStep == 5) return nullptr;
  ++Window().contextsOpen;
  return NewContextHandle();
}
int32_t DeleteContext(WinGLContext) {
  --Window().contextsOpen;
  Window().log.push_back("deleteContext");
  return 1;
}
int32_t MakeCurrent(WinDC dc, WinGLContext c) {
  WS& s = Window();
  ++s.makeCurrentCalls;
  // A failed call leaves the previous context and device context current.
  if (Fail(s.failMakeCurrent)) return 0;
  s.currentDC = dc;
  s.currentContext = c;
  return 1;
}
WinDC CurrentDC() { return Window().currentDC; }
WinGLContext CurrentContext() { return Window().currentContext; }
// Time stands still until the test changes the clock field.
uint32_t Clock() { return Window().clock; }

// --- OpenGL
void PushAttrib(GLbitfield) { ++GLState().pushes, ++GLState().calls; }
void PopAttrib() { ++GLState().pops, ++GLState().calls; }
void BindTexture(GLenum, GLuint t) {
  ++GLState().calls;
  // Texture 0 means unbinding, counted apart so that a test can see whether a binding was undone.
  ++(t ? GLState().binds : GLState().unbinds);
}
void GetTexLevel(GLenum, GLint, GLenum name, GLint* v) {
  GL& g = GLState();
  ++g.calls;
  switch (name) {
  case GL_TEXTURE_WIDTH: *v = g.width; break;
  case GL_TEXTURE_HEIGHT: *v = g.height; break;
  case GL_TEXTURE_RED_SIZE: *v = g.red; break;
  case GL_TEXTURE_ALPHA_SIZE: *v = g.alpha; break;
  case GL_TEXTURE_LUMINANCE_SIZE: *v = g.luminance; break;
  case GL_TEXTURE_INTENSITY_SIZE: *v = g.intensity; break;
  case GL_TEXTURE_RED_TYPE: *v = g.redType; break;
  // Names without a case read as 0. Target and level are ignored, so the one recorded texture
  // answers for all.
  default: *v = 0;
  }
}
void GLFinish() { ++GLState().finishes, ++GLState().calls; }
GLenum GetError() {
  ++GLState().calls;
  return GL_NO_ERROR;
}
int32_t ReleaseShared(void*) {
  ++GLState().sharedReleases;
  // Goes into the window log, not a GL one, so its order relative to deleteContext and releaseDC
  // can be checked. It is left out of the GL call count.
  Window().log.push_back("releaseShared");
  return 1;
}
} // namespace

CL& State() {
  static CL state;
  return state;
}

// Clears the records first, since the table lives inside the state and would be wiped with it.
// Memory objects, kernels and programs from before are forgotten.
void InstallCL() {
  CL& s = State();
  s = CL{};
  OpenCLFunctions& t = s.table;
  t.clFinish = &Finish;
  t.clCreateKernel = &CreateKernel;
  t.clReleaseKernel = &ReleaseKernel;
  t.clReleaseProgram = &ReleaseProgram;
  t.clGetProgramInfo = &GetProgramInfo;
  t.clGetContextInfo = &GetContextInfo;
  t.clSetKernelArg = &SetKernelArg;
  t.clEnqueueNDRangeKernel = &EnqueueNDRange;
  t.clCreateBuffer = &CreateBuffer;
  t.clReleaseMemObject = &ReleaseMemObject;
  t.clEnqueueMapBuffer = &MapBuffer;
  t.clEnqueueUnmapMemObject = &Unmap;
  t.clCreateImage2D = &CreateImage2D;
  t.clEnqueueReadImage = &ReadImage;
  t.clEnqueueWriteImage = &WriteImage;
  t.clCreateFromGLTexture2D = &CreateFromGL;
  t.clEnqueueAcquireGLObjects = &Acquire;
  t.clEnqueueReleaseGLObjects = &ReleaseGL;
  t.clReleaseSampler = &ReleaseSampler;
  t.clReleaseCommandQueue = &ReleaseQueue;
  t.clReleaseContext = &ReleaseContext;
  SetOpenCLFunctions(&s.table);
}

// Makes a zeroed buffer without raising createdBuffers, so buffers a test makes directly do not
// mix with those made through the table.
cl_mem NewBufferObject(size_t bytes) {
  cl_mem m = NewHandle<cl_mem>();
  MemObject& o = State().mems[m];
  o.bytes = bytes;
  o.data.assign(bytes, 0);
  return m;
}

// The context and queue are fixed values below the range NewHandle gives out, so they cannot equal
// another handle.
cl_context Context() { return reinterpret_cast<cl_context>(uintptr_t{0xC0}); }
cl_command_queue Queue() { return reinterpret_cast<cl_command_queue>(uintptr_t{0xC1}); }

cl_program NewProgram(std::initializer_list<const char*> names) {
  cl_program p = NewHandle<cl_program>();
  auto& set = State().programKernels[p];
  for (const char* n : names) set.insert(n);
  return p;
}

cl_sampler NewSampler() { return NewHandle<cl_sampler>(); }

std::vector<std::string> LaunchedKernels() {
  std::vector<std::string> names;
  // Names are looked up when this is called, not at launch, so a kernel released in between comes
  // back as an empty string.
  for (const Launch& l : State().launches) names.push_back(State().kernels[l.kernel]);
  return names;
}

WS& Window() {
  static WS state;
  return state;
}

void InstallWindowSystem() {
  WS& s = Window();
  s = WS{};
  WindowSystemFunctions& t = s.table;
  t.createWindow = &CreateWindow;
  t.destroyWindow = &DestroyWindow;
  t.unregisterClass = &UnregisterClass;
  t.getDC = &GetDC;
  t.releaseDC = &ReleaseDC;
  t.choosePixelFormat = &Choose;
  t.setPixelFormat = &SetFormat;
  t.describePixelFormat = &Describe;
  t.createContext = &CreateContext;
  t.deleteContext = &DeleteContext;
  t.makeCurrent = &MakeCurrent;
  t.currentDC = &CurrentDC;
  t.currentContext = &CurrentContext;
  t.milliseconds = &Clock;
  SetWindowSystemFunctions(&s.table);
}

WinWindow NewWindowHandle() { return NewHandle<WinWindow>(); }
WinDC NewDCHandle() { return NewHandle<WinDC>(); }
WinGLContext NewContextHandle() { return NewHandle<WinGLContext>(); }

GL& GLState() {
  static GL state;
  return state;
}

void InstallGL() {
  GL& g = GLState();
  g = GL{};
  GLFunctions& t = g.table;
  t.glPushAttrib = &PushAttrib;
  t.glPopAttrib = &PopAttrib;
  t.glBindTexture = &BindTexture;
  t.glGetTexLevelParameteriv = &GetTexLevel;
  t.glFinish = &GLFinish;
  t.glGetError = &GetError;
  t.releaseSharedHandle = &ReleaseShared;
  SetGLFunctions(&g.table);
}

// Takes the first secondary slot of the global device manager, which must already exist.
Device::Device(bool pools) : device(&gDeviceManager->secondary[0]) {
  InstallCL();
  InstallWindowSystem();
  InstallGL();
  device->context = Context();
  device->queue = Queue();
  // Made after InstallCL, which would have erased the program's entry. The "*" lets this one
  // program supply any kernel.
  device->programs[0] = NewProgram({"*"});
  device->programCount = 1;
  for (cl_sampler& s : device->samplers) s = NewSampler();
  // Sets each byte to 1, which makes the entries nonzero whatever their width.
  std::memset(device->imageFormats, 1, sizeof(device->imageFormats));
  // Without pools both pointers are left as they were, which lets a test run the code on a device
  // that has none.
  if (pools) {
    device->memoryPool = new PLOCLSimpleMemoryPool(Queue(), Context(), int64_t{1} << 30);
    device->imagePool = new PLOCLImagePool(PLOCLImagePool::kImagePoolKeepWithinBudget, 1024.0f);
  }
  device->ready = 1;
  gDeviceManager->secondaryCount = 1;
  // Selects the device for the calling thread once its fields are filled in.
  SetThreadDevice(gDeviceManager, device);
}

Device::~Device() {
  // Runs while the fake tables are still installed, so releases made during the reset reach the
  // fakes and appear in their logs. The tables are taken out only afterwards.
  gDeviceManager->Reset();
  SetOpenCLFunctions(nullptr);
  SetWindowSystemFunctions(nullptr);
  SetGLFunctions(nullptr);
}

} // namespace vtest::fake
