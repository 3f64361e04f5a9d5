// The OpenGL side of the GPU forward warp: the shader holders, the render surface, the float
// textures and the image texture, against a recorder of OpenGL calls (with the fake OpenCL
// runtime where textures are shared), against a missing OpenGL library, and, where Mesa offers
// an off-screen context (EGL surfaceless), against real OpenGL.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "image/OpenCL/GLWarpSurface.h"
#include "image/OpenCL/PLCLImage.h"
#include "image/OpenCL/QVWarpShader.h"
#include "image/core/PLImage.h"
#include "testsupport/offscreen_gl.h"
#include "testsupport/opencl_fakes.h"

namespace {

namespace fake = vtest::fake;

// ---- recorder ----------------------------------------------------------------------------------

struct Recorder {
  std::vector<std::string> calls;
  GLuint nextId = 1;
  GLint compileStatus = GL_TRUE;
  GLint linkStatus = GL_TRUE;
  int failErrorAt = -1; // the n-th glGetError (from 0) reports an error
  int errorReads = 0;
  GLFunctions table{};
};

Recorder& R() {
  static Recorder r;
  return r;
}

void Log(const std::string& s) { R().calls.push_back(s); }
std::string N(GLuint v) { return std::to_string(v); }

void InstallRecorder() {
  R() = Recorder{};
  GLFunctions& t = R().table;
  t.glFinish = [] { Log("Finish"); };
  t.glGetError = []() -> GLenum {
    Log("GetError");
    return R().errorReads++ == R().failErrorAt ? GL_INVALID_OPERATION : GL_NO_ERROR;
  };
  t.glBindTexture = [](GLenum, GLuint id) { Log("BindTexture " + N(id)); };
  t.glEnable = [](GLenum) { Log("Enable"); };
  t.glGenTextures = [](GLsizei n, GLuint* ids) {
    for (GLsizei i = 0; i < n; ++i) ids[i] = R().nextId++;
    Log("GenTextures " + N(ids[0]));
  };
  t.glDeleteTextures = [](GLsizei n, const GLuint* ids) {
    for (GLsizei i = 0; i < n; ++i) Log("DeleteTexture " + N(ids[i]));
  };
  t.glTexParameteri = [](GLenum, GLenum, GLint) { Log("TexParameter"); };
  t.glTexParameterf = [](GLenum, GLenum, GLfloat) { Log("TexParameterf"); };
  t.glTexImage2D = [](GLenum, GLint, GLint format, GLsizei w, GLsizei h, GLint, GLenum, GLenum,
                      const void*) { Log("TexImage " + N(format) + " " + N(w) + "x" + N(h)); };
  t.glActiveTexture = [](GLenum unit) { Log("ActiveTexture " + N(unit - GL_TEXTURE0)); };
  t.glGenerateMipmap = [](GLenum) { Log("GenerateMipmap"); };
  t.glCreateShader = [](GLenum type) -> GLuint {
    Log(type == GL_VERTEX_SHADER ? "CreateVertexShader" : "CreateFragmentShader");
    return R().nextId++;
  };
  t.glShaderSource = [](GLuint id, GLsizei, const GLchar* const*, const GLint*) {
    Log("ShaderSource " + N(id));
  };
  t.glCompileShader = [](GLuint id) { Log("CompileShader " + N(id)); };
  t.glGetShaderiv = [](GLuint, GLenum, GLint* v) { *v = R().compileStatus; };
  t.glCreateProgram = []() -> GLuint {
    Log("CreateProgram");
    return R().nextId++;
  };
  t.glAttachShader = [](GLuint p, GLuint s) { Log("AttachShader " + N(p) + " " + N(s)); };
  t.glLinkProgram = [](GLuint p) { Log("LinkProgram " + N(p)); };
  t.glGetProgramiv = [](GLuint, GLenum, GLint* v) { *v = R().linkStatus; };
  t.glDetachShader = [](GLuint p, GLuint s) { Log("DetachShader " + N(p) + " " + N(s)); };
  t.glDeleteShader = [](GLuint s) { Log("DeleteShader " + N(s)); };
  t.glDeleteProgram = [](GLuint p) { Log("DeleteProgram " + N(p)); };
  t.glGenFramebuffers = [](GLsizei, GLuint* ids) {
    ids[0] = R().nextId++;
    Log("GenFramebuffer " + N(ids[0]));
  };
  t.glBindFramebuffer = [](GLenum, GLuint id) { Log("BindFramebuffer " + N(id)); };
  t.glFramebufferTexture2D = [](GLenum, GLenum attachment, GLenum, GLuint id, GLint) {
    Log("Attach " + N(attachment - GL_COLOR_ATTACHMENT0) + " " + N(id));
  };
  t.glDeleteFramebuffers = [](GLsizei, const GLuint* ids) {
    Log("DeleteFramebuffer " + N(ids[0]));
  };
  t.glDeleteRenderbuffers = [](GLsizei n, const GLuint*) { Log("DeleteRenderbuffers " + N(n)); };
  t.glDrawBuffers = [](GLsizei n, const GLenum*) { Log("DrawBuffers " + N(n)); };
  SetGLFunctions(&t);
}

bool Called(const std::string& call) {
  const auto& c = R().calls;
  return std::find(c.begin(), c.end(), call) != c.end();
}

int Count(const std::string& prefix) {
  int n = 0;
  for (const std::string& c : R().calls) n += c.rfind(prefix, 0) == 0;
  return n;
}

const char* kVertex = "#version 120\nvoid main() { gl_Position = ftransform(); }\n";
const char* kFragment = "#version 120\nvoid main() { gl_FragColor = vec4(1.0); }\n";

// ---- shader holders ----------------------------------------------------------------------------

TEST(WarpShader, MissingSourceCreatesNothingAndALaterBuildCompletes) {
  InstallRecorder();
  {
    QVWarpShader shader;
    EXPECT_FALSE(shader.build(kVertex, nullptr));
    EXPECT_FALSE(shader.build(nullptr, kFragment));
    EXPECT_TRUE(R().calls.empty()) << "a missing source made an OpenGL call";
    EXPECT_EQ(shader.built, 0);
    EXPECT_TRUE(shader.build(kVertex, kFragment));
    EXPECT_EQ(shader.built, 1);
    EXPECT_EQ(shader.vertexShaderId, 1u);
    EXPECT_EQ(shader.fragmentShaderId, 2u);
    EXPECT_EQ(shader.programId, 3u);
    // Vertex, then fragment compiled; fragment attached first; one error read after linking.
    const std::vector<std::string> expected = {
        "CreateVertexShader", "CreateFragmentShader", "ShaderSource 1", "CompileShader 1",
        "ShaderSource 2",     "CompileShader 2",      "CreateProgram",  "AttachShader 3 2",
        "AttachShader 3 1",   "LinkProgram 3",        "GetError"};
    EXPECT_EQ(R().calls, expected);
    R().calls.clear();
    EXPECT_TRUE(shader.build(kVertex, kFragment)); // built already: nothing
    EXPECT_TRUE(R().calls.empty());
  } // the destructor releases the built holder
  const std::vector<std::string> released = {"DetachShader 3 1", "DetachShader 3 2",
                                             "DeleteShader 1", "DeleteShader 2", "DeleteProgram 3"};
  EXPECT_EQ(R().calls, released);
  SetGLFunctions(nullptr);
}

TEST(WarpShader, FailedCompileOrLinkLeavesNothingBehind) {
  for (bool compileFails : {true, false}) {
    SCOPED_TRACE(compileFails ? "compile" : "link");
    InstallRecorder();
    (compileFails ? R().compileStatus : R().linkStatus) = GL_FALSE;
    QVWarpShader shader;
    EXPECT_FALSE(shader.build(kVertex, kFragment));
    EXPECT_EQ(shader.built, 0);
    EXPECT_EQ(shader.programId, 0u);
    EXPECT_EQ(shader.vertexShaderId, 0u);
    EXPECT_TRUE(Called("DeleteShader 1"));
    EXPECT_TRUE(Called("DeleteShader 2"));
    EXPECT_EQ(Called("DeleteProgram 3"), !compileFails);
    EXPECT_EQ(Count("CreateProgram"), compileFails ? 0 : 1);
    R().calls.clear();
    shader.release(); // unbuilt: no call
    EXPECT_TRUE(R().calls.empty());
    SetGLFunctions(nullptr);
  }
}

TEST(WarpShader, UnloadingUnbuiltHoldersMakesNoCall) {
  InstallRecorder();
  {
    std::vector<QVWarpShader> holders(16);
    for (QVWarpShader& h : holders) h.release();
  }
  for (int k = 0; k < kWarpMeshShaderKinds; ++k) gWarpMeshShaders[k][7].release();
  EXPECT_TRUE(R().calls.empty());
  SetGLFunctions(nullptr);
}

// ---- render surface and textures ---------------------------------------------------------------

// Records the OpenGL calls on top of a fake device (the shared images come from the fake
// OpenCL runtime).
struct SurfaceRig {
  fake::Device device;
  SurfaceRig() {
    InstallRecorder();
    fake::GLState().width = 16; // size of the fake's shared images
    fake::GLState().height = 8;
  }
  ~SurfaceRig() { SetGLFunctions(nullptr); }
};

TEST(RenderSurface, AttachmentsDrawBuffersAndRelease) {
  for (int32_t count : {1, 2}) {
    SCOPED_TRACE(count);
    SurfaceRig rig;
    {
      QVWarpRenderSurface surface;
      EXPECT_TRUE(surface.create(count, 16, 8, 2));
      EXPECT_EQ(surface.created, 1);
      EXPECT_EQ(surface.frameBuffer, 1u);
      EXPECT_EQ(surface.textures[0], 2u);
      EXPECT_EQ(surface.textures[1], 3u);
      EXPECT_TRUE(Called("ActiveTexture 2"));
      EXPECT_TRUE(Called("ActiveTexture 3"));
      EXPECT_TRUE(Called("TexImage " + N(GL_RGBA32F) + " 16x8"));
      EXPECT_TRUE(Called("TexImage " + N(GL_R32F) + " 16x8"));
      EXPECT_EQ(Count("Attach "), count);
      EXPECT_TRUE(Called("DrawBuffers " + N(count)));
      ASSERT_NE(surface.sharedImages[0], nullptr);
      ASSERT_NE(surface.sharedImages[1], nullptr);
      surface.acquired = 1;
      R().calls.clear();
    }
    // Both shared images are given back to OpenGL and released, both textures deleted, also
    // with one attachment.
    EXPECT_EQ(fake::State().glReleases, 2);
    EXPECT_EQ(fake::State().releasedMems.size(), 2u);
    EXPECT_TRUE(Called("DeleteTexture 2"));
    EXPECT_TRUE(Called("DeleteTexture 3"));
    EXPECT_TRUE(Called("DeleteFramebuffer 1"));
    EXPECT_EQ(R().calls.back(), "DeleteFramebuffer 1");
  }
}

TEST(RenderSurface, EmptyReleaseMakesNoOpenCLCallAndFailuresTakeEverythingDown) {
  SurfaceRig rig;
  {
    QVWarpRenderSurface empty;
    empty.release();
    EXPECT_EQ(R().calls, std::vector<std::string>{"BindFramebuffer 0"});
    EXPECT_TRUE(fake::State().releasedMems.empty());
    EXPECT_EQ(fake::State().finishes, 0);
  }
  // The colour texture is shared, the coverage texture is not: PLErr 11, and what was made,
  // the first shared image included, is gone.
  R().calls.clear();
  fake::State().createFromGLBeforeFailure = 1;
  fake::State().failCreateFromGL = 1;
  {
    QVWarpRenderSurface surface;
    try {
      surface.create(2, 16, 8, 0);
      ADD_FAILURE() << "created";
    } catch (PLErr e) {
      EXPECT_EQ(e, kPLErrNoDevice);
    }
    EXPECT_EQ(surface.created, 0);
    EXPECT_EQ(surface.frameBuffer, 0u);
    EXPECT_EQ(surface.textures[0], 0u);
    EXPECT_EQ(surface.sharedImages[0], nullptr);
    EXPECT_EQ(fake::State().releasedMems.size(), 1u);
    EXPECT_TRUE(Called("DeleteTexture 2"));
    EXPECT_TRUE(Called("DeleteTexture 3"));
    EXPECT_TRUE(Called("DeleteFramebuffer 1"));
    EXPECT_EQ(Count("Attach "), 0);
  }
  // An attachment count outside 1 to 3 is refused before anything is made.
  R().calls.clear();
  QVWarpRenderSurface surface;
  EXPECT_THROW(surface.create(4, 16, 8, 0), PLErr);
  EXPECT_TRUE(R().calls.empty());
}

TEST(RenderSurface, OpenGLErrorsMapToTheirCodes) {
  SurfaceRig rig;
  // Texture: error after the allocation is PLErr 9, and the texture is deleted.
  R().failErrorAt = 0;
  try {
    CreateFloatRGBATexture(4, 4, 0);
    ADD_FAILURE();
  } catch (PLErr e) {
    EXPECT_EQ(e, kPLErrGPUMemory);
  }
  EXPECT_TRUE(Called("DeleteTexture 1"));
  // Surface: an error after the frame buffer is made is PLErr 11.
  InstallRecorder();
  R().failErrorAt = 0;
  QVWarpRenderSurface surface;
  try {
    surface.create(1, 4, 4, 0);
    ADD_FAILURE();
  } catch (PLErr e) {
    EXPECT_EQ(e, kPLErrNoDevice);
  }
  EXPECT_EQ(Count("GenTextures"), 0);
  EXPECT_TRUE(Called("DeleteFramebuffer 1"));
}

TEST(ImageTexture, FilledOnTheDeviceThroughASharedImage) {
  SurfaceRig rig;
  // The recorder's texture reports 8-bit RGBA so that the wrap shares it.
  R().table.glPushAttrib = [](GLbitfield) {};
  R().table.glPopAttrib = [] {};
  R().table.glGetTexLevelParameteriv = [](GLenum, GLint, GLenum name, GLint* v) {
    *v = name == GL_TEXTURE_WIDTH      ? 16
         : name == GL_TEXTURE_HEIGHT   ? 8
         : name == GL_TEXTURE_RED_TYPE ? 0
                                       : 8;
  };
  SetGLFunctions(&R().table);
  PLImage image(16, 8, 4, kPLPixel8, 1);
  const uint32_t texture = image.CreateGLTexture(1, 3, 0.5f);
  EXPECT_EQ(texture, 1u);
  EXPECT_TRUE(Called("TexImage " + N(GL_RGBA8) + " 16x8"));
  EXPECT_EQ(Count("GenerateMipmap"), 2); // before and after the copy
  EXPECT_EQ(fake::LaunchedKernels(), std::vector<std::string>{"OCLImageRectCopy"});
  EXPECT_EQ(fake::State().acquires, 1);
  EXPECT_EQ(fake::State().glReleases, 1); // the temporary wrap gave the texture back
  EXPECT_EQ(R().calls.back(), "Finish");
  EXPECT_FALSE(Called("DeleteTexture 1"));
  // A texture that cannot be shared (no colour bits) fails with PLErr 9 and is deleted.
  R().table.glGetTexLevelParameteriv = [](GLenum, GLint, GLenum, GLint* v) { *v = 0; };
  SetGLFunctions(&R().table);
  try {
    image.CreateGLTexture(0, 0, 0.0f);
    ADD_FAILURE();
  } catch (PLErr e) {
    EXPECT_EQ(e, kPLErrGPUMemory);
  }
  EXPECT_TRUE(Called("DeleteTexture 2"));
}

// ---- without an OpenGL library ------------------------------------------------------------------

TEST(MissingOpenGL, EveryPathFailsAsOnAnOpenGLError) {
  const GLFunctions none{};
  SetGLFunctions(&none); // every entry point missing
  EXPECT_EQ(OpenGL().glGetError(), static_cast<GLenum>(GL_NO_ERROR));
  QVWarpShader shader;
  EXPECT_FALSE(shader.build(kVertex, kFragment));
  EXPECT_EQ(shader.built, 0);
  try {
    CreateFloatRedTexture(4, 4, 0);
    ADD_FAILURE();
  } catch (PLErr e) {
    EXPECT_EQ(e, kPLErrGPUMemory);
  }
  QVWarpRenderSurface surface;
  try {
    surface.create(1, 4, 4, 0);
    ADD_FAILURE();
  } catch (PLErr e) {
    EXPECT_EQ(e, kPLErrNoDevice);
  }
  // A texture wrap finds no colour bits.
  PLCLImage record;
  EXPECT_EQ(record.WrapGLTexture(5, GL_TEXTURE_2D), kPLErrInvalid);
  OpenGL().glGetError(); // clear what the missing calls left
  SetGLFunctions(nullptr);
}

// ---- real OpenGL (Mesa, off-screen) -------------------------------------------------------------

using vtest::OffscreenContext;

TEST(RealOpenGL, WarpShaderBuildsOnMesa) {
  SetGLFunctions(nullptr);
  if (!OpenGLLibraryAvailable()) GTEST_SKIP() << "no OpenGL library";
  OffscreenContext context;
  if (!context.active()) GTEST_SKIP() << "no off-screen OpenGL context";
  QVWarpShader shader;
  ASSERT_TRUE(shader.build(kVertex, kFragment));
  EXPECT_EQ(shader.built, 1);
  EXPECT_NE(shader.programId, 0u);
  EXPECT_NE(shader.vertexShaderId, shader.fragmentShaderId);
  shader.release();
  EXPECT_EQ(shader.built, 0);
  // A fragment source that does not compile leaves the holder unbuilt.
  QVWarpShader broken;
  EXPECT_FALSE(broken.build(kVertex, "#version 120\nvoid main() { gl_FragColor = nothing; }\n"));
  EXPECT_EQ(broken.built, 0);
  // A float texture is made for real; with no compute device it cannot be shared.
  const uint32_t texture = CreateFloatRGBATexture(8, 8, 0);
  EXPECT_NE(texture, 0u);
  DeleteGLTexture(texture);
  QVWarpRenderSurface surface;
  EXPECT_THROW(surface.create(1, 8, 8, 0), PLErr);
  EXPECT_EQ(surface.frameBuffer, 0u);
  EXPECT_EQ(OpenGL().glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

} // namespace
