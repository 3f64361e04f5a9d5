// The forward warp's GPU path, host side: driven on the fake OpenCL runtime and window system
// with a recorder of the OpenGL calls, and its way back to the CPU when it fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "image/OpenCL/QVWarpShader.h"
#include "mesh_test_util.h"
#include "testsupport/offscreen_gl.h"
#include "testsupport/opencl_fakes.h"
#include "warp/forward/ForwardWarp.h"
#include "warp/forward/ForwardWarpGL.h"

using namespace vtest;

namespace {

// ---- the recorder -------------------------------------------------------------------------------

struct Recorder {
  GLuint nextId = 100;
  int errorAt = -1; // the n-th glGetError (from 0) reports an error
  int errorReads = 0;
  std::map<std::string, std::vector<float>> uniforms; // values set, by name, in order
  std::map<GLint, std::string> locations;
  std::vector<GLsizei> draws;                        // index counts of glDrawElements
  std::vector<std::vector<GLint>> blits;             // (source w, h, destination w, h)
  std::vector<std::pair<GLsizei, GLsizei>> textures; // sizes of glTexImage2D
  int framebuffers = 0, framebuffersDeleted = 0, texturesMade = 0, texturesDeleted = 0;
  int buffersMade = 0, buffersDeleted = 0, matrixPushes = 0, matrixPops = 0, quads = 0;
  int clampCalls = 0;
  GLFunctions table{};
};
Recorder& R() {
  static Recorder r;
  return r;
}

void InstallRecorder() {
  R() = Recorder{};
  GLFunctions& t = R().table;
  t = fake::GLState().table;
  t.glGetError = []() -> GLenum {
    return R().errorReads++ == R().errorAt ? GL_INVALID_OPERATION : GL_NO_ERROR;
  };
  t.glGenTextures = [](GLsizei n, GLuint* ids) {
    for (GLsizei i = 0; i < n; ++i) ids[i] = R().nextId++, ++R().texturesMade;
  };
  t.glDeleteTextures = [](GLsizei n, const GLuint*) { R().texturesDeleted += n; };
  t.glTexImage2D = [](GLenum, GLint, GLint, GLsizei w, GLsizei h, GLint, GLenum, GLenum,
                      const void*) {
    R().textures.push_back({w, h});
  };
  t.glCreateShader = [](GLenum) -> GLuint { return R().nextId++; };
  t.glCreateProgram = []() -> GLuint { return R().nextId++; };
  t.glGetShaderiv = [](GLuint, GLenum, GLint* v) { *v = GL_TRUE; };
  t.glGetProgramiv = [](GLuint, GLenum, GLint* v) { *v = GL_TRUE; };
  t.glGenFramebuffers = [](GLsizei, GLuint* ids) { ids[0] = R().nextId++, ++R().framebuffers; };
  t.glDeleteFramebuffers = [](GLsizei, const GLuint*) { ++R().framebuffersDeleted; };
  t.glGetUniformLocation = [](GLuint, const GLchar* name) -> GLint {
    for (auto& [location, n] : R().locations)
      if (n == name) return location;
    const GLint location = static_cast<GLint>(R().locations.size()) + 1;
    R().locations[location] = name;
    return location;
  };
  t.glUniform1f = [](GLint location, GLfloat v) {
    R().uniforms[R().locations[location]].push_back(v);
  };
  t.glUniform1i = [](GLint location, GLint v) {
    R().uniforms[R().locations[location]].push_back(static_cast<float>(v));
  };
  t.glDrawElements = [](GLenum, GLsizei n, GLenum, const void*) { R().draws.push_back(n); };
  t.glBlitFramebuffer = [](GLint, GLint, GLint sw, GLint sh, GLint, GLint, GLint dw, GLint dh,
                           GLbitfield, GLenum) {
    R().blits.push_back({sw, sh, dw, dh});
  };
  t.glGenBuffers = [](GLsizei n, GLuint* ids) {
    for (GLsizei i = 0; i < n; ++i) ids[i] = R().nextId++, ++R().buffersMade;
  };
  t.glDeleteBuffers = [](GLsizei n, const GLuint*) { R().buffersDeleted += n; };
  t.glPushMatrix = [] { ++R().matrixPushes; };
  t.glPopMatrix = [] { ++R().matrixPops; };
  t.glBegin = [](GLenum) { ++R().quads; };
  t.glClampColor = [](GLenum, GLenum) { ++R().clampCalls; };
  // Everything else answers without error.
  t.glActiveTexture = [](GLenum) {};
  t.glEnable = [](GLenum) {};
  t.glTexParameteri = [](GLenum, GLenum, GLint) {};
  t.glTexParameterf = [](GLenum, GLenum, GLfloat) {};
  t.glGenerateMipmap = [](GLenum) {};
  t.glShaderSource = [](GLuint, GLsizei, const GLchar* const*, const GLint*) {};
  t.glCompileShader = [](GLuint) {};
  t.glAttachShader = [](GLuint, GLuint) {};
  t.glLinkProgram = [](GLuint) {};
  t.glDetachShader = [](GLuint, GLuint) {};
  t.glDeleteShader = [](GLuint) {};
  t.glDeleteProgram = [](GLuint) {};
  t.glBindFramebuffer = [](GLenum, GLuint) {};
  t.glFramebufferTexture2D = [](GLenum, GLenum, GLenum, GLuint, GLint) {};
  t.glDeleteRenderbuffers = [](GLsizei, const GLuint*) {};
  t.glDrawBuffers = [](GLsizei, const GLenum*) {};
  t.glEnd = [] {};
  t.glVertex2f = [](GLfloat, GLfloat) {};
  t.glGetIntegerv = [](GLenum, GLint* v) { *v = 7; };
  t.glDisable = [](GLenum) {};
  t.glViewport = [](GLint, GLint, GLsizei, GLsizei) {};
  t.glMatrixMode = [](GLenum) {};
  t.glLoadIdentity = [] {};
  t.glOrtho = [](GLdouble, GLdouble, GLdouble, GLdouble, GLdouble, GLdouble) {};
  t.glClearColor = [](GLfloat, GLfloat, GLfloat, GLfloat) {};
  t.glClear = [](GLbitfield) {};
  t.glBlendFunc = [](GLenum, GLenum) {};
  t.glBlendFuncSeparate = [](GLenum, GLenum, GLenum, GLenum) {};
  t.glBlendEquation = [](GLenum) {};
  t.glUseProgram = [](GLuint) {};
  t.glBindBuffer = [](GLenum, GLuint) {};
  t.glBufferData = [](GLenum, GLsizeiptr, const void*, GLenum) {};
  t.glEnableClientState = [](GLenum) {};
  t.glDisableClientState = [](GLenum) {};
  t.glClientActiveTexture = [](GLenum) {};
  t.glVertexPointer = [](GLint, GLenum, GLsizei, const void*) {};
  t.glTexCoordPointer = [](GLint, GLenum, GLsizei, const void*) {};
  t.glReadBuffer = [](GLenum) {};
  t.glDrawBuffer = [](GLenum) {};
  t.glTexCoord2f = [](GLfloat, GLfloat) {};
  SetGLFunctions(&t);
}

// A fake device with an OpenGL context, the recorder, the warp's mode value at 2; everything
// undone afterwards, the programs built on the fake context included.
struct GPU {
  fake::Device device;
  GPU() {
    device->sharedGLContext = fake::NewContextHandle();
    fake::GLState().width = 512;
    fake::GLState().height = 512;
    fake::GLState().red = 32;
    fake::GLState().redType = GL_FLOAT;
    InstallRecorder();
    gOpenCLModeForwardWarp = 2;
  }
  ~GPU() {
    for (auto& kind : gWarpMeshShaders) kind[0].release();
    for (auto& kind : gWarpSecondPassShaders) kind[0].release();
    gOpenCLModeForwardWarp = 0;
  }
};

std::unique_ptr<PLImage> Filled(int32_t w, int32_t h, int32_t channels, int32_t type, float v) {
  auto im = NewImage(w, h, channels, type);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x)
      for (int c = 0; c < channels; ++c) Set(*im, x, y, c, v + static_cast<float>(x + 3 * y + c));
  return im;
}

struct Call {
  int32_t blend = 1, factor = 1, lineAxis = 1;
  bool atFactorSize = true, wrap = false;
  PLImage* coverage = nullptr;
  PLImage* mask = nullptr;
};

int32_t Warp(PLImage* dst, PLImage* src, PLImage* flow, const Call& c) {
  return ImageForwardWarp(dst, src, flow, c.blend, c.factor, 1.0f, 1, 1, 1, c.lineAxis, 1, nullptr,
                          c.coverage, c.atFactorSize, 1, c.mask, c.wrap);
}

// A source and a cleared destination of one size and type, and a flow (of its own size when
// given, else the source's) whose values start at flowBase.
struct Scene {
  std::unique_ptr<PLImage> src, dst, flow;
  Scene(int32_t w, int32_t h, int32_t type, float flowBase = 0.0f, int32_t flowW = 0,
        int32_t flowH = 0)
      : src(Filled(w, h, 4, type, 0.0f)), dst(NewImage(w, h, 4, type)),
        flow(Filled(flowW ? flowW : w, flowH ? flowH : h, 2, kPLPixelFloat, flowBase)) {}
  int32_t Run(const Call& c) { return Warp(dst.get(), src.get(), flow.get(), c); }
};

float ArgOf(const std::string& kernel, cl_uint index) {
  for (const fake::SetArg& a : fake::State().args)
    if (fake::State().kernels[a.kernel] == kernel && a.index == index)
      return fake::ArgValue<float>(a);
  return -1.0f;
}

// Everything the path made is given back, and the caller's context is current again.
void ExpectReleased(WinGLContext caller) {
  EXPECT_EQ(R().framebuffersDeleted, R().framebuffers);
  EXPECT_EQ(R().texturesDeleted, R().texturesMade);
  EXPECT_EQ(R().buffersDeleted, R().buffersMade);
  EXPECT_EQ(R().matrixPushes, R().matrixPops);
  EXPECT_EQ(fake::GLState().pushes, fake::GLState().pops);
  EXPECT_EQ(fake::Window().windowsOpen, 0);
  EXPECT_EQ(fake::Window().currentContext, caller);
}

// ---- drawing ------------------------------------------------------------------------------------

// Factor 1: one pass, a line of 6 x width indices per source row, the flow scaled to source
// pixels; the finishing kernel counts one pass. The caller's context is saved and restored.
TEST(ForwardWarpGL, OnePassAtFactorOne) {
  GPU gpu;
  const WinGLContext caller = fake::NewContextHandle();
  fake::Window().currentContext = caller;
  Scene scene(24, 16, kPLPixelFloat, 0.0f, 12, 6); // ratios 11/23 and 5/15
  EXPECT_EQ(scene.Run(Call{}), 1);
  EXPECT_EQ(R().draws, std::vector<GLsizei>(16, 6 * 24));
  EXPECT_EQ(R().uniforms["amountx"], std::vector<float>{1.0f / (11.0f / 23.0f)});
  EXPECT_EQ(R().uniforms["amounty"], std::vector<float>{1.0f / (5.0f / 15.0f)});
  EXPECT_EQ(R().uniforms["vOffsety"].back(), 15.0f);
  EXPECT_EQ(R().uniforms["tOffsety"].back(), 15.0f / 16.0f);
  EXPECT_EQ(R().clampCalls, 2);
  const auto kernels = fake::LaunchedKernels();
  EXPECT_EQ(kernels.back(), "OCLForwardWarpFinalizeGL");
  EXPECT_EQ(std::count(kernels.begin(), kernels.end(), std::string("OCLSwizzleToRGBA")), 0);
  EXPECT_EQ(ArgOf("OCLForwardWarpFinalizeGL", 4), 1.0f);
  ExpectReleased(caller);
}

// Factor 2 without factor size: four passes shifted by (0, 0), (-0.5, 0), (0, -0.5),
// (-0.5, -0.5) and stretched by (W + 1/2) / W, each added by the finishing program; the
// coverage kernel and the finishing kernel count four passes. Column lines draw a line per
// source column.
TEST(ForwardWarpGL, SubPixelPasses) {
  GPU gpu;
  Scene scene(20, 10, kPLPixel8);
  auto coverage = NewImage(20, 10, 1, kPLPixel8);
  Call c;
  c.factor = 2;
  c.atFactorSize = false;
  c.lineAxis = 0;
  c.coverage = coverage.get();
  EXPECT_EQ(scene.Run(c), 1);
  EXPECT_EQ(R().uniforms["postAddX"], (std::vector<float>{0.0f, 0.0f, -0.5f, 0.0f, -0.5f}));
  EXPECT_EQ(R().uniforms["postAddY"], (std::vector<float>{0.0f, 0.0f, 0.0f, -0.5f, -0.5f}));
  EXPECT_EQ(R().uniforms["postScaleX"].back(), (20.0f + 0.5f) / 20.0f);
  EXPECT_EQ(R().uniforms["postScaleY"].back(), (10.0f + 0.5f) / 10.0f);
  EXPECT_EQ(R().draws, std::vector<GLsizei>(4 * 20, 6 * 10));
  EXPECT_EQ(R().quads, 4);
  EXPECT_EQ(ArgOf("OCLForwardWarpFinalizeGL", 4), 4.0f);
  EXPECT_EQ(ArgOf("OCLForwardWarpCoverageGL", 3), 4.0f);
  ExpectReleased(nullptr);
}

// Factor 3 at factor size on a 100 x 60 destination: drawn at 300 x 180, reduced by blits to
// 150 x 90 and then to 100 x 60, both attachments; one pass. The over rule swaps the source's
// channel order before and the destination's after.
TEST(ForwardWarpGL, FactorSizeReducesByBlits) {
  GPU gpu;
  Scene scene(100, 60, kPLPixel16);
  Call c;
  c.blend = 0;
  c.factor = 3;
  EXPECT_EQ(scene.Run(c), 1);
  const std::vector<std::vector<GLint>> blits = {
      {300, 180, 150, 90}, {300, 180, 150, 90}, {150, 90, 100, 60}, {150, 90, 100, 60}};
  EXPECT_EQ(R().blits, blits);
  for (auto size : {std::make_pair(300, 180), std::make_pair(150, 90), std::make_pair(100, 60)})
    EXPECT_NE(std::find(R().textures.begin(), R().textures.end(), size), R().textures.end());
  EXPECT_EQ(ArgOf("OCLForwardWarpFinalizeGL", 4), 1.0f);
  const auto kernels = fake::LaunchedKernels();
  EXPECT_EQ(kernels.front(), "OCLSwizzleToRGBA");
  EXPECT_EQ(kernels.back(), "OCLSwizzleFromRGBA");
  ExpectReleased(nullptr);
}

// The masked cells of a row line: both triangles where all four vertices are 255; only the
// second where (k, l) is below; only the first where (k + 1, l + 1) is below; none where a
// shared vertex is below.
TEST(ForwardWarpGL, MaskedCellTriangles) {
  struct Case {
    int32_t lowX, lowY;
    std::vector<uint16_t> expected;
  };
  const Case cases[] = {{-1, -1, {8, 10, 12, 10, 12, 14}},
                        {2, 1, {10, 12, 14}},
                        {3, 2, {8, 10, 12}},
                        {3, 1, {}},
                        {2, 2, {}}};
  for (const Case& k : cases) {
    auto mask = NewImage(5, 4, 1, kPLPixel8);
    for (int32_t y = 0; y < 4; ++y)
      for (int32_t x = 0; x < 5; ++x)
        Set(*mask, x, y, 0, x == k.lowX && y == k.lowY ? 254.0f : 255.0f);
    uint16_t indices[6] = {};
    int32_t count = 0;
    AddMaskedCellTriangles(indices, 2, 1, mask.get(), &count);
    EXPECT_EQ(std::vector<uint16_t>(indices, indices + 3 * count), k.expected);
  }
}

// ---- failures and the way back to the CPU -------------------------------------------------------

// The CPU warp of copies of the images, for comparison.
std::vector<uint8_t> OnTheCPU(PLImage* src, PLImage* flow, const Call& c) {
  auto dst = NewImage(src->width, src->height, 4, src->pixelType);
  std::unique_ptr<PLImage> mask;
  if (c.mask) {
    mask = NewImage(c.mask->width, c.mask->height, 1, kPLPixel8);
    std::memcpy(mask->pixels, c.mask->pixels, static_cast<size_t>(mask->rowBytes * mask->height));
  }
  EXPECT_EQ(ImageForwardWarpCPU(dst.get(), src, flow, c.blend, c.factor, 1.0f, 1, 1, 1, c.lineAxis,
                                1, nullptr, nullptr, c.atFactorSize, 1, mask.get(), c.wrap),
            1);
  return vtest::Bytes(*dst);
}

// An allocator that refuses requests of one size (the mesh strip's positions).
struct RefusingAllocator {
  static inline uint32_t refused = 0;
  static void* Alloc(void*, uint32_t size) {
    return size == refused ? nullptr : std::malloc(size ? size : 1);
  }
  static void Free(void*, void* p) { std::free(p); }
};

// A want of GPU resources (an OpenGL error after drawing; a mask with column lines) sends the
// warp back to the CPU: result 1 as from the CPU path, the destination the CPU's, everything
// released. Another code
// (memory refused: 1) is thrown, also with everything released.
TEST(ForwardWarpGL, FailuresRedoOnTheCPUOrAreThrown) {
  auto src = Filled(16, 12, 4, kPLPixelFloat, 0.0f);
  auto flow = Filled(16, 12, 2, kPLPixelFloat, -5.0f);
  auto mask = Filled(16, 12, 1, kPLPixel8, 0.0f);
  struct Case {
    const char* what;
    bool glError, columnsWithMask, noMemory;
    int32_t expectedCode;
  };
  for (const Case& k : {Case{"OpenGL error", true, false, false, 0},
                        Case{"mask with column lines", false, true, false, 0},
                        Case{"memory refused", false, false, true, kPLErrMemory}}) {
    SCOPED_TRACE(k.what);
    Call c;
    if (k.columnsWithMask) {
      c.lineAxis = 0;
      c.mask = mask.get();
    }
    const std::vector<uint8_t> expected = OnTheCPU(src.get(), flow.get(), c);
    GPU gpu;
    if (k.glError) R().errorAt = 6;
    auto dst = NewImage(16, 12, 4, kPLPixelFloat);
    int32_t result = -1;
    RefusingAllocator::refused = 4 * (16 + 1) * sizeof(float);
    if (k.noMemory) QVMemInstallHooks(nullptr, &RefusingAllocator::Alloc, &RefusingAllocator::Free);
    const int32_t code = vtest::Code([&] { result = Warp(dst.get(), src.get(), flow.get(), c); });
    QVMemInstallHooks(nullptr, nullptr, nullptr);
    EXPECT_EQ(code, k.expectedCode);
    if (code == 0) {
      EXPECT_EQ(result, 1);
      EXPECT_EQ(vtest::Bytes(*dst), expected);
    }
    ExpectReleased(nullptr);
  }
}

// 360-degree wrap never takes the GPU path; a mode value other than 0 and 2 does no work.
TEST(ForwardWarpGL, WrapStaysOnTheCPUAndOtherModesDoNothing) {
  auto src = Filled(16, 12, 4, kPLPixel8, 0.0f);
  auto flow = Filled(16, 12, 2, kPLPixelFloat, -5.0f);
  Call c;
  c.wrap = true;
  const std::vector<uint8_t> expected = OnTheCPU(src.get(), flow.get(), c);
  GPU gpu;
  auto dst = NewImage(16, 12, 4, kPLPixel8);
  EXPECT_EQ(Warp(dst.get(), src.get(), flow.get(), c), 1);
  EXPECT_EQ(vtest::Bytes(*dst), expected);
  EXPECT_TRUE(R().draws.empty());
  EXPECT_EQ(R().texturesMade, 0);

  gOpenCLModeForwardWarp = 1;
  auto untouched = NewImage(16, 12, 4, kPLPixel8);
  EXPECT_EQ(Warp(untouched.get(), src.get(), flow.get(), Call{}), 0);
  EXPECT_EQ(vtest::Bytes(*untouched), std::vector<uint8_t>(16 * 12 * 4, 0));
}

// ---- the images' OpenCL state -------------------------------------------------------------------

// The GPU path alone, without the CPU redo that would hide the state it leaves: factor 1, row
// lines.
int32_t WarpOnTheGPU(Scene& scene, int32_t blend, PLImage* coverage) {
  return ImageForwardWarpGL(scene.dst.get(), scene.src.get(), scene.flow.get(), blend, 1, 1.0f, 1,
                            1, 1, 1, 1, nullptr, coverage, true, 1, nullptr);
}

// A step that fails before, between or after the finishing kernels leaves the destination and
// the coverage as they were: current on the CPU with their own pixels, which a read-back then
// keeps, and no device image of theirs current (the fake's images hold zeros); the source keeps
// no second image. A warp that succeeds leaves both newest on the device.
TEST(ForwardWarpGL, FailedStepsLeaveDestinationAndCoverageOnTheCPU) {
  struct Case {
    const char* what;
    int32_t blend;
    const char* failingKernel; // "": none
  };
  const Case cases[] = {
      {"finishing kernel", 1, "OCLForwardWarpFinalizeGL"},
      {"coverage kernel after the finishing one", 1, "OCLForwardWarpCoverageGL"},
      {"source conversion", 0, "OCLSwizzleToRGBA"},
      {"destination conversion after both finishing kernels", 0, "OCLSwizzleFromRGBA"},
      {"nothing fails", 0, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    GPU gpu;
    Scene scene(16, 12, kPLPixel8, -2.0f);
    scene.dst = Filled(16, 12, 4, kPLPixel8, 40.0f);
    auto coverage = Filled(16, 12, 1, kPLPixel8, 7.0f);
    PLImage* outputs[] = {scene.dst.get(), coverage.get()};
    const std::vector<uint8_t> before[] = {Bytes(*outputs[0]), Bytes(*outputs[1])};
    const std::vector<uint8_t> sourceBefore = Bytes(*scene.src);
    fake::State().failKernel = k.failingKernel;
    const bool fails = *k.failingKernel != '\0';

    int32_t result = 0;
    EXPECT_EQ(Code([&] { result = WarpOnTheGPU(scene, k.blend, coverage.get()); }),
              fails ? kPLErrNoDevice : 0);
    for (int i = 0; i < 2; ++i) {
      PLImage& im = *outputs[i];
      EXPECT_EQ(im.clOutImage, nullptr);
      if (!fails) {
        EXPECT_EQ(result, 1);
        EXPECT_EQ(im.clImageCurrent, 1);
        EXPECT_EQ(im.cpuCurrent, 0);
        continue;
      }
      EXPECT_EQ(im.cpuCurrent, 1);
      EXPECT_EQ(im.clImageCurrent, 0);
      im.MoveToCPU(true);
      EXPECT_EQ(Bytes(im), before[i]);
    }
    EXPECT_EQ(scene.src->clOutImage, nullptr);
    EXPECT_EQ(scene.src->cpuCurrent, 1);
    EXPECT_EQ(Bytes(*scene.src), sourceBefore);
    ExpectReleased(nullptr);
  }
}

// An operation of this thread that failed at its launch leaves its target waiting for a launch
// to mark it written. The warp's launches must not mark it: not the source, which the warp then
// uploads and converts (its CPU pixels stay current), and not an image freed in between (the
// sanitizer sees any read of it).
TEST(ForwardWarpGL, TargetsOfAnEarlierFailureAreNotMarked) {
  for (const bool freed : {false, true}) {
    SCOPED_TRACE(freed ? "a freed image" : "the source");
    GPU gpu;
    Scene scene(16, 12, kPLPixel8);
    auto other = NewImage(16, 12, 4, kPLPixel8);
    PLImage* target = freed ? other.get() : scene.src.get();
    fake::State().failEnqueue = 1;
    EXPECT_EQ(Code([&] { target->ZeroImageOCL(); }), kPLErrNoDevice);
    EXPECT_EQ(target->cpuCurrent, 1);
    if (freed) other.reset();
    const std::vector<uint8_t> sourceBefore = Bytes(*scene.src);
    EXPECT_EQ(WarpOnTheGPU(scene, 0, nullptr), 1);
    EXPECT_EQ(scene.src->cpuCurrent, 1);
    EXPECT_EQ(scene.src->clOutImage, nullptr);
    EXPECT_EQ(Bytes(*scene.src), sourceBefore);
  }
}

// ---- real OpenGL --------------------------------------------------------------------------------

// The five programs of the path compile and link on Mesa, where it offers an off-screen context.
TEST(ForwardWarpGL, ProgramsBuildOnMesa) {
  SetGLFunctions(nullptr);
  if (!OpenGLLibraryAvailable()) GTEST_SKIP() << "no OpenGL library";
  vtest::OffscreenContext context;
  if (!context.active()) GTEST_SKIP() << "no off-screen OpenGL context";
  const ForwardWarpShaderTexts& t = ForwardWarpShaders();
  const std::pair<const char*, const char*> programs[] = {{t.warpVertex, t.plainFragment},
                                                          {t.warpVertex, t.clippingFragment},
                                                          {t.warpVertex, t.clippingFragmentOver},
                                                          {t.passThroughVertex, t.dividingFragment},
                                                          {t.passThroughVertex, t.copyingFragment}};
  for (const auto& [vertex, fragment] : programs) {
    QVWarpShader shader;
    EXPECT_TRUE(shader.build(vertex, fragment)) << fragment;
    shader.release();
  }
  EXPECT_EQ(OpenGL().glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

} // namespace
