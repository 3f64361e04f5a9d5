// The GPU path of the forward warp (ForwardWarpGL.h).
#include "warp/forward/ForwardWarpGL.h"

#include <memory>

#include "image/OpenCL/ComputeDevice.h"
#include "image/OpenCL/DeviceManager.h"
#include "image/OpenCL/OCLLaunch.h"
#include "image/OpenCL/QVWarpShader.h"
#include "image/core/QVMem.h"
#include "image/filtering/ResampleScale.h"
#include "platform/opencl/cl_api.h"
#include "platform/winsys/gl_api.h"
#include "platform/winsys/gl_window.h"
#include "warp/forward/ForwardWarp.h"

namespace {

// ---- shaders ------------------------------------------------------------------------------------

// Every vertex moved by the flow sampled at its texture coordinate, then scaled and offset for
// the sub-pixel passes.
constexpr const char* kWarpVertex = R"(uniform sampler2D flow_tex;
uniform float amountx, amounty, vOffsetx, vOffsety, tOffsetx, tOffsety;
uniform float postScaleX, postScaleY, postAddX, postAddY;
void main() {
  vec2 t = gl_MultiTexCoord0.xy + vec2(tOffsetx, tOffsety);
  gl_TexCoord[0] = vec4(t, 0.0, 1.0);
  vec4 d = texture2DLod(flow_tex, t, 0.0);
  float x = (gl_Vertex.x + vOffsetx + amountx * d.x) * postScaleX + postAddX;
  float y = (gl_Vertex.y + vOffsety + amounty * d.y) * postScaleY + postAddY;
  gl_Position = gl_ModelViewProjectionMatrix * vec4(x, y, 0.0, 1.0);
}
)";

// Colour into attachment 0, one fragment's count into attachment 1.
constexpr const char* kPlainFragment = R"(#extension GL_ARB_draw_buffers : enable
uniform sampler2D col_tex;
void main() {
  gl_FragData[0] = texture2D(col_tex, gl_TexCoord[0].xy);
  gl_FragData[1] = vec4(1.0);
}
)";

// The same, transparent outside the source: a sub-pixel pass shifts the mesh by a fraction of a
// pixel and the edge texels must not smear into it.
#define VANTREL_CLIPPING_FRAGMENT_BODY                                                             \
  "uniform sampler2D col_tex;\n"                                                                   \
  "void main() {\n"                                                                                \
  "  vec2 t = gl_TexCoord[0].xy;\n"                                                                \
  "  bool outside = t.x <= 0.0 || t.x >= 1.0 || t.y <= 0.0 || t.y >= 1.0;\n"                       \
  "  gl_FragData[0] = outside ? vec4(0.0) : texture2D(col_tex, t);\n"                              \
  "  gl_FragData[1] = vec4(1.0);\n"                                                                \
  "}\n"
constexpr const char* kClippingFragment =
    "#extension GL_ARB_draw_buffers : enable\n" VANTREL_CLIPPING_FRAGMENT_BODY;
constexpr const char* kClippingFragmentOver = VANTREL_CLIPPING_FRAGMENT_BODY;
#undef VANTREL_CLIPPING_FRAGMENT_BODY

constexpr const char* kPassThroughVertex = R"(
void main() {
  gl_TexCoord[0] = gl_MultiTexCoord0;
  gl_Position = gl_ModelViewProjectionMatrix * gl_Vertex;
}
)";

// Average rule: a pass's colour sum divided by its count, and whether anything reached the pixel.
constexpr const char* kDividingFragment = R"(#extension GL_ARB_draw_buffers : enable
uniform sampler2D col_tex;
uniform sampler2D cov_tex;
void main() {
  vec4 colour = texture2D(col_tex, gl_TexCoord[0].xy);
  float c = texture2D(cov_tex, gl_TexCoord[0].xy).r;
  gl_FragData[0] = c > 0.0 ? colour / c : colour;
  gl_FragData[1] = c > 0.0 ? vec4(1.0) : vec4(0.0);
}
)";

// Over rule: the pass as it is.
constexpr const char* kCopyingFragment = R"(#extension GL_ARB_draw_buffers : enable
uniform sampler2D col_tex;
uniform sampler2D cov_tex;
void main() {
  gl_FragData[0] = texture2D(col_tex, gl_TexCoord[0].xy);
  gl_FragData[1] = texture2D(cov_tex, gl_TexCoord[0].xy);
}
)";

constexpr ForwardWarpShaderTexts kShaders{
    kWarpVertex,        kPlainFragment,    kClippingFragment, kClippingFragmentOver,
    kPassThroughVertex, kDividingFragment, kCopyingFragment};

// Rows of the process-wide program tables (QVWarpShader.h).
enum MeshProgram { kSinglePass = 0, kSubPixelAverage = 1, kSubPixelOver = 2 };
enum FinishProgram { kDividing = 0, kCopying = 1 };

// ---- helpers ------------------------------------------------------------------------------------

constexpr int32_t kMaxCells = 16383; // 16-bit indices, six per cell, four per vertex pair

void ThrowOnGLError(const GLFunctions& gl) {
  if (gl.glGetError() != GL_NO_ERROR) PLThrow(kPLErrNoDevice);
}

class SemaphoreHold {
public:
  explicit SemaphoreHold(QVMP_BinarySemaphore& s) : s_(s) { s_.Wait(); }
  ~SemaphoreHold() { s_.Post(); }
  SemaphoreHold(const SemaphoreHold&) = delete;
  SemaphoreHold& operator=(const SemaphoreHold&) = delete;

private:
  QVMP_BinarySemaphore& s_;
};

void SetFloat(const GLFunctions& gl, GLuint program, const char* name, float value) {
  gl.glUniform1f(gl.glGetUniformLocation(program, name), value);
}
void SetInt(const GLFunctions& gl, GLuint program, const char* name, GLint value) {
  gl.glUniform1i(gl.glGetUniformLocation(program, name), value);
}

// The program of the calling thread's device slot, built on first use.
QVWarpShader& Program(QVWarpShader& shader, const char* vertex, const char* fragment) {
  if (!shader.build(vertex, fragment)) PLThrow(kPLErrNoDevice);
  return shader;
}

// Levels of a source texture's mip chain: halving while both sides stay above one pixel.
int32_t MipLevelCount(int64_t width, int64_t height) {
  int64_t u = (width > 2 ? width : 2) / 2, v = (height > 2 ? height : 2) / 2;
  int32_t count = 1;
  while (u > 1 && v > 1) {
    u /= 2;
    v /= 2;
    ++count;
  }
  return count;
}

// The strip of one mesh line (n cells, n + 1 vertex pairs) and its full index list.
struct MeshStrip {
  QVMemBlock positions, texCoords, indices;
  int32_t cells;

  MeshStrip(bool columns, int32_t width, int32_t height)
      : positions(QVMemCheckedSize(4 * static_cast<uint64_t>((columns ? height : width) + 1), 4)),
        texCoords(QVMemCheckedSize(4 * static_cast<uint64_t>((columns ? height : width) + 1), 4)),
        indices(QVMemCheckedSize(6 * static_cast<uint64_t>(columns ? height : width), 2)),
        cells(columns ? height : width) {
    float* p = positions.as<float>();
    float* t = texCoords.as<float>();
    const float w = static_cast<float>(width), h = static_cast<float>(height);
    for (int32_t k = 0; k <= cells; ++k, p += 4, t += 4) {
      const float fk = static_cast<float>(k);
      if (columns) {
        const float pv[4] = {0.0f, fk, 1.0f, fk}, tv[4] = {0.0f, fk / h, 1.0f / w, fk / h};
        for (int i = 0; i < 4; ++i) p[i] = pv[i], t[i] = tv[i];
      } else {
        const float pv[4] = {fk, 0.0f, fk, 1.0f}, tv[4] = {fk / w, 0.0f, fk / w, 1.0f / h};
        for (int i = 0; i < 4; ++i) p[i] = pv[i], t[i] = tv[i];
      }
    }
    uint16_t* x = indices.as<uint16_t>();
    for (int32_t k = 0; k < cells; ++k, x += 6) {
      const uint16_t a = static_cast<uint16_t>(4 * k);
      const uint16_t tri[6] = {a,
                               static_cast<uint16_t>(a + 2),
                               static_cast<uint16_t>(a + 4),
                               static_cast<uint16_t>(a + 2),
                               static_cast<uint16_t>(a + 4),
                               static_cast<uint16_t>(a + 6)};
      for (int i = 0; i < 6; ++i) x[i] = tri[i];
    }
  }
  GLsizeiptr PairBytes() const { return static_cast<GLsizeiptr>(4 * (cells + 1) * sizeof(float)); }
};

// The GL objects of one mesh drawing, taken down on every path.
struct MeshBuffers {
  const GLFunctions& gl;
  GLuint ids[4] = {}; // positions, texture coordinates, indices, masked indices
  bool matrices = false, arrays = false;

  explicit MeshBuffers(const GLFunctions& g) : gl(g) {}
  ~MeshBuffers() {
    if (arrays) {
      gl.glDisableClientState(GL_VERTEX_ARRAY);
      for (GLenum unit : {GL_TEXTURE0, GL_TEXTURE1}) {
        gl.glClientActiveTexture(unit);
        gl.glDisableClientState(GL_TEXTURE_COORD_ARRAY);
      }
    }
    gl.glBindBuffer(GL_ARRAY_BUFFER, 0);
    gl.glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
    if (ids[0]) gl.glDeleteBuffers(4, ids);
    gl.glBindTexture(GL_TEXTURE_2D, 0);
    gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
    gl.glUseProgram(0);
    gl.glDisable(GL_BLEND);
    if (matrices) {
      gl.glMatrixMode(GL_PROJECTION);
      gl.glPopMatrix();
      gl.glMatrixMode(GL_MODELVIEW);
      gl.glPopMatrix();
    }
  }
  MeshBuffers(const MeshBuffers&) = delete;
  MeshBuffers& operator=(const MeshBuffers&) = delete;
};

void SetBlending(const GLFunctions& gl, int32_t blendMode) {
  gl.glEnable(GL_BLEND);
  gl.glBlendEquation(GL_FUNC_ADD);
  if (blendMode != 0)
    gl.glBlendFunc(GL_ONE, GL_ONE);
  else
    gl.glBlendFuncSeparate(GL_ONE, GL_ONE_MINUS_SRC_ALPHA, GL_ONE_MINUS_DST_ALPHA, GL_ONE);
}

// The resources of one render, released (and the caller's OpenGL state restored) on every path.
struct RenderResources {
  ComputeDevice* device;
  const GLFunctions& gl;
  PLImage* source;
  bool callerContext = false, hidden = false, sourceOutput = false, sourceSwizzled = false;
  GLint savedFrameBuffer = 0, savedUnit = GL_TEXTURE0;
  uint32_t colourTexture = 0, flowTexture = 0;
  QVWarpRenderSurface main, large, intermediate, pass;

  RenderResources(ComputeDevice* d, const GLFunctions& g, PLImage* s)
      : device(d), gl(g), source(s) {}

  // Step back from every step taken; `failed`: the source's own OpenCL image is made current
  // again here, as a finished render does itself, and its second image is given up also when the
  // conversion that was to fill it failed.
  void Release(bool failed) {
    if (failed && sourceOutput) {
      if (sourceSwizzled) source->SwapCLImages();
      source->ReleaseCLOutImage();
    }
    sourceOutput = sourceSwizzled = false;
    OCLFinishCurrentQueue();
    for (QVWarpRenderSurface* s : {&main, &large, &intermediate, &pass}) s->release();
    if (colourTexture) DeleteGLTexture(colourTexture);
    if (flowTexture) DeleteGLTexture(flowTexture);
    colourTexture = flowTexture = 0;
    gl.glFinish();
    if (hidden) device->EndHiddenGL();
    hidden = false;
    if (callerContext && WindowSystem().currentContext()) {
      gl.glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(savedFrameBuffer));
      gl.glActiveTexture(static_cast<GLenum>(savedUnit));
      gl.glPopAttrib();
    }
    callerContext = false;
  }
};

// Reduces one render surface into a smaller one by linear-filtered blits, attachment by
// attachment.
void Blit(const GLFunctions& gl, const QVWarpRenderSurface& from, const QVWarpRenderSurface& to) {
  gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, from.frameBuffer);
  gl.glBindFramebuffer(GL_DRAW_FRAMEBUFFER, to.frameBuffer);
  for (GLenum a : {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1}) {
    gl.glReadBuffer(a);
    gl.glDrawBuffer(a);
    gl.glBlitFramebuffer(0, 0, from.width, from.height, 0, 0, to.width, to.height,
                         GL_COLOR_BUFFER_BIT, GL_LINEAR);
  }
  static constexpr GLenum kBoth[2] = {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1};
  gl.glDrawBuffers(2, kBoth);
  gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

// An image whose pixels are current on the CPU when the render starts has them current there
// again when it fails. The device path never writes CPU memory, so those pixels are still the
// caller's; without this, a failure after a finishing launch had succeeded would leave the
// image's newest copy on the device holding a half-done warp (colours not yet converted back, or
// a destination without its coverage).
class KeptOnCPU {
public:
  explicit KeptOnCPU(PLImage* image)
      : image_(image), onCPU_(image && image->pixels && image->cpuCurrent == 1),
        bufferCurrent_(image ? image->clBufferCurrent : 0) {}
  void Restore() const {
    if (!onCPU_) return;
    image_->clImageCurrent = 0;
    image_->clBufferCurrent = bufferCurrent_;
    image_->cpuCurrent = 1;
  }

private:
  PLImage* image_;
  bool onCPU_;
  uint8_t bufferCurrent_;
};

// What one drawing of the mesh reads, once its programs, strip and mask are ready.
struct MeshDraw {
  const MeshStrip& strip;
  const PLImage* resampled;  // the mask at the vertices, or null
  QVMemBlock& maskedIndices; // room for a line's triangles under the mask
  const QVWarpShader& warp;
  const QVWarpShader* finish; // the pass-finishing program of the sub-pixel passes
  QVWarpRenderSurface* draw;
  QVWarpRenderSurface* passSurface;
  uint32_t colourTexture;
  int32_t colourUnit;
  uint32_t flowTexture;
  int32_t flowUnit;
  int32_t viewportWidth, viewportHeight;
  int32_t sourceWidth, sourceHeight, flowWidth, flowHeight;
  int32_t destinationWidth, destinationHeight, destinationBottomUp;
  float amount;
  int32_t p; // sub-pixel passes per axis
  int32_t blendMode, xDirection, yDirection;
  bool columns; // mesh lines are source columns
};

// The strip's vertex pairs, texture coordinates and full index list into new buffers.
void UploadStrip(const GLFunctions& gl, const MeshStrip& strip, MeshBuffers& buffers) {
  gl.glGenBuffers(4, buffers.ids);
  gl.glBindBuffer(GL_ARRAY_BUFFER, buffers.ids[0]);
  gl.glBufferData(GL_ARRAY_BUFFER, strip.PairBytes(), strip.positions.get(), GL_STATIC_DRAW);
  gl.glBindBuffer(GL_ARRAY_BUFFER, buffers.ids[1]);
  gl.glBufferData(GL_ARRAY_BUFFER, strip.PairBytes(), strip.texCoords.get(), GL_STATIC_DRAW);
  gl.glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, buffers.ids[2]);
  gl.glBufferData(GL_ELEMENT_ARRAY_BUFFER, static_cast<GLsizeiptr>(6 * strip.cells * 2),
                  strip.indices.get(), GL_STATIC_DRAW);
}

// The colour and flow textures on their units, and the warp program in use.
void BindMeshTextures(const GLFunctions& gl, const MeshDraw& m) {
  gl.glActiveTexture(GL_TEXTURE0 + static_cast<GLenum>(m.colourUnit));
  gl.glBindTexture(GL_TEXTURE_2D, m.colourTexture);
  gl.glActiveTexture(GL_TEXTURE0 + static_cast<GLenum>(m.flowUnit));
  gl.glBindTexture(GL_TEXTURE_2D, m.flowTexture);
  gl.glUseProgram(m.warp.programId);
}

// The warp program's samplers and the flow's scale to source pixels; no offset, no post-scale.
void SetWarpUniforms(const GLFunctions& gl, const MeshDraw& m) {
  const GLuint program = m.warp.programId;
  SetInt(gl, program, "col_tex", 0);
  SetInt(gl, program, "flow_tex", 1);
  const float ratioX = static_cast<float>(m.flowWidth - 1) / static_cast<float>(m.sourceWidth - 1);
  const float ratioY =
      static_cast<float>(m.flowHeight - 1) / static_cast<float>(m.sourceHeight - 1);
  SetFloat(gl, program, "amountx", m.amount / ratioX);
  SetFloat(gl, program, "amounty", m.amount / ratioY);
  for (const char* name : {"vOffsetx", "vOffsety", "postAddX", "postAddY"})
    SetFloat(gl, program, name, 0.0f);
  SetFloat(gl, program, "postScaleX", 1.0f);
  SetFloat(gl, program, "postScaleY", 1.0f);
}

// The draw surface cleared under a projection of the destination in its own orientation, the
// blending of the rule on, and the strip's arrays bound.
void BeginDrawing(const GLFunctions& gl, const MeshDraw& m, MeshBuffers& buffers) {
  gl.glBindFramebuffer(GL_FRAMEBUFFER, m.draw->frameBuffer);
  gl.glMatrixMode(GL_PROJECTION);
  gl.glPushMatrix();
  gl.glLoadIdentity();
  const double top = m.destinationBottomUp ? 0.0 : m.destinationHeight;
  const double bottom = m.destinationBottomUp ? m.destinationHeight : 0.0;
  gl.glOrtho(0.0, m.destinationWidth, bottom, top, 0.0, 1.0);
  gl.glMatrixMode(GL_MODELVIEW);
  gl.glPushMatrix();
  gl.glLoadIdentity();
  buffers.matrices = true;
  gl.glViewport(0, 0, m.viewportWidth, m.viewportHeight);
  gl.glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
  gl.glClear(GL_COLOR_BUFFER_BIT);
  SetBlending(gl, m.blendMode);

  gl.glBindBuffer(GL_ARRAY_BUFFER, buffers.ids[0]);
  gl.glEnableClientState(GL_VERTEX_ARRAY);
  gl.glVertexPointer(2, GL_FLOAT, sizeof(float), nullptr);
  gl.glBindBuffer(GL_ARRAY_BUFFER, buffers.ids[1]);
  for (GLenum unit : {GL_TEXTURE0, GL_TEXTURE1}) {
    gl.glClientActiveTexture(unit);
    gl.glEnableClientState(GL_TEXTURE_COORD_ARRAY);
    gl.glTexCoordPointer(2, GL_FLOAT, sizeof(float), nullptr);
  }
  buffers.arrays = true;
  gl.glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, buffers.ids[2]);
}

// Every mesh line in the scan's order, the strip offset onto it; under a mask only the triangles
// whose three vertices it covers fully.
void DrawLines(const GLFunctions& gl, const MeshDraw& m, const MeshBuffers& buffers) {
  const GLuint program = m.warp.programId;
  const int32_t lines = m.columns ? m.sourceWidth : m.sourceHeight;
  const bool forward = m.columns ? m.xDirection != 0 : m.yDirection != 0;
  const float w = static_cast<float>(m.sourceWidth), h = static_cast<float>(m.sourceHeight);
  const int32_t cells = m.strip.cells;
  for (int32_t i = 0; i < lines; ++i) {
    const int32_t l = forward ? i : lines - 1 - i;
    const float fl = static_cast<float>(l);
    SetFloat(gl, program, m.columns ? "vOffsetx" : "vOffsety", fl);
    SetFloat(gl, program, "tOffsetx", m.columns ? fl / w : 0.0f);
    SetFloat(gl, program, "tOffsety", m.columns ? 0.0f : fl / h);
    if (!m.resampled) {
      gl.glDrawElements(GL_TRIANGLES, 6 * cells, GL_UNSIGNED_SHORT, nullptr);
      continue;
    }
    int32_t count = 0;
    uint16_t* list = m.maskedIndices.as<uint16_t>();
    const bool ascending = m.xDirection != 0;
    for (int32_t j = 0; j < cells; ++j)
      AddMaskedCellTriangles(list, ascending ? j : cells - 1 - j, l, m.resampled, &count);
    gl.glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, buffers.ids[3]);
    gl.glBufferData(GL_ELEMENT_ARRAY_BUFFER, static_cast<GLsizeiptr>(3 * count * 2), list,
                    GL_DYNAMIC_DRAW);
    gl.glDrawElements(GL_TRIANGLES, 3 * count, GL_UNSIGNED_SHORT, nullptr);
    gl.glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, buffers.ids[2]);
  }
}

// One sub-pixel pass added into the draw surface through the pass-finishing program: a quad
// over the destination reading the pass's colour and count.
void AddPassIntoDraw(const GLFunctions& gl, const MeshDraw& m) {
  gl.glUseProgram(0);
  for (int32_t unit : {m.colourUnit, m.flowUnit}) {
    gl.glActiveTexture(GL_TEXTURE0 + static_cast<GLenum>(unit));
    gl.glBindTexture(GL_TEXTURE_2D, 0);
  }
  gl.glActiveTexture(GL_TEXTURE6);
  gl.glBindTexture(GL_TEXTURE_2D, m.passSurface->textures[0]);
  gl.glActiveTexture(GL_TEXTURE7);
  gl.glBindTexture(GL_TEXTURE_2D, m.passSurface->textures[1]);
  gl.glUseProgram(m.finish->programId);
  SetInt(gl, m.finish->programId, "col_tex", 6);
  SetInt(gl, m.finish->programId, "cov_tex", 7);
  gl.glBindFramebuffer(GL_FRAMEBUFFER, m.draw->frameBuffer);
  gl.glBlendFunc(GL_ONE, GL_ONE);
  const float dw = static_cast<float>(m.destinationWidth);
  const float dh = static_cast<float>(m.destinationHeight);
  gl.glBegin(GL_QUADS);
  gl.glTexCoord2f(0.0f, 0.0f);
  gl.glVertex2f(0.0f, 0.0f);
  gl.glTexCoord2f(1.0f, 0.0f);
  gl.glVertex2f(dw, 0.0f);
  gl.glTexCoord2f(1.0f, 1.0f);
  gl.glVertex2f(dw, dh);
  gl.glTexCoord2f(0.0f, 1.0f);
  gl.glVertex2f(0.0f, dh);
  gl.glEnd();
  gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
  gl.glActiveTexture(GL_TEXTURE6);
  gl.glBindTexture(GL_TEXTURE_2D, 0);
  gl.glFinish();
}

// p x p passes into the pass surface, each with the mesh shifted by its sub-pixel offset and
// scaled to keep the destination covered, each added into the draw surface.
void DrawSubPixelPasses(const GLFunctions& gl, const MeshDraw& m, const MeshBuffers& buffers) {
  const GLuint program = m.warp.programId;
  const float w = static_cast<float>(m.sourceWidth), h = static_cast<float>(m.sourceHeight);
  const float fp = static_cast<float>(m.p);
  for (int32_t k = 0; k < m.p * m.p; ++k) {
    gl.glBindFramebuffer(GL_FRAMEBUFFER, m.passSurface->frameBuffer);
    BindMeshTextures(gl, m);
    SetFloat(gl, program, "postScaleX", (w + (fp - 1.0f) / fp) / w);
    SetFloat(gl, program, "postScaleY", (h + (fp - 1.0f) / fp) / h);
    SetFloat(gl, program, "postAddX", -static_cast<float>(k % m.p) / fp);
    SetFloat(gl, program, "postAddY", -static_cast<float>(k / m.p) / fp);
    SetBlending(gl, m.blendMode);
    gl.glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
    gl.glClear(GL_COLOR_BUFFER_BIT);
    if (m.columns) ThrowOnGLError(gl);
    DrawLines(gl, m, buffers);
    AddPassIntoDraw(gl, m);
  }
}

// The drawing of DrawForwardWarpMeshGL: the strip's buffers, the program's uniforms, the draw
// surface, then the lines in one pass or the sub-pixel passes. Every GL object and state it
// takes is given back on leaving.
void DrawMesh(const GLFunctions& gl, const MeshDraw& m) {
  MeshBuffers buffers(gl);
  UploadStrip(gl, m.strip, buffers);
  BindMeshTextures(gl, m);
  SetWarpUniforms(gl, m);
  BeginDrawing(gl, m, buffers);
  if (m.p == 1) {
    DrawLines(gl, m, buffers);
    gl.glFinish();
  } else {
    DrawSubPixelPasses(gl, m, buffers);
  }
}

} // namespace

const ForwardWarpShaderTexts& ForwardWarpShaders() { return kShaders; }

void AddMaskedCellTriangles(uint16_t* indices, int32_t k, int32_t l, const PLImage* mask,
                            int32_t* count) {
  auto full = [mask](int32_t x, int32_t y) {
    return static_cast<double>(*mask->PixelAddress(x, y)) > 254.5;
  };
  auto append = [&](int32_t a, int32_t b, int32_t c) {
    uint16_t* t = indices + 3 * static_cast<int64_t>(*count);
    t[0] = static_cast<uint16_t>(a);
    t[1] = static_cast<uint16_t>(b);
    t[2] = static_cast<uint16_t>(c);
    ++*count;
  };
  const int32_t pair = 4 * k; // (k, l) is the first vertex of pair k, (k, l + 1) the second
  if (full(k, l) && full(k, l + 1) && full(k + 1, l)) append(pair, pair + 2, pair + 4);
  if (full(k, l + 1) && full(k + 1, l) && full(k + 1, l + 1)) append(pair + 2, pair + 4, pair + 6);
}

int32_t DrawForwardWarpMeshGL(QVWarpRenderSurface* draw, QVWarpRenderSurface* passSurface,
                              uint32_t colourTexture, int32_t colourUnit, uint32_t flowTexture,
                              int32_t flowUnit, int32_t viewportWidth, int32_t viewportHeight,
                              int32_t sourceWidth, int32_t sourceHeight, int32_t flowWidth,
                              int32_t flowHeight, int32_t destinationWidth,
                              int32_t destinationHeight, int32_t destinationBottomUp, float amount,
                              int32_t p, int32_t /*coverageWanted*/, int32_t blendMode,
                              int32_t xDirection, int32_t yDirection, int32_t lineAxis,
                              const PLImage* mask) {
  const GLFunctions& gl = OpenGL();
  const bool columns = lineAxis == 0;
  if ((columns ? sourceHeight : sourceWidth) > kMaxCells || (mask && columns) ||
      (p > 1 && !passSurface))
    PLThrow(kPLErrNoDevice);

  QVWarpShader* warp = nullptr;
  QVWarpShader* finish = nullptr;
  {
    SemaphoreHold hold(gWarpShaderSemaphore);
    const int32_t slot = DeviceManager::CurrentDeviceIndex();
    if (slot < 0 || slot >= kWarpShaderDevices) PLThrow(kPLErrNoDevice);
    const int kind = p == 1 ? kSinglePass : blendMode != 0 ? kSubPixelAverage : kSubPixelOver;
    const char* fragment = p == 1           ? kPlainFragment
                           : blendMode != 0 ? kClippingFragment
                                            : kClippingFragmentOver;
    warp = &Program(gWarpMeshShaders[kind][slot], kWarpVertex, fragment);
    if (p > 1) {
      const bool average = blendMode != 0;
      finish = &Program(gWarpSecondPassShaders[average ? kDividing : kCopying][slot],
                        kPassThroughVertex, average ? kDividingFragment : kCopyingFragment);
    }
  }

  const MeshStrip strip(columns, sourceWidth, sourceHeight);
  std::unique_ptr<PLImage> resampled;
  QVMemBlock maskedIndices;
  if (mask) {
    resampled.reset(new PLImage(mask->width + 1, mask->height + 1, 1, kPLPixel8, 0));
    PLReSampleAndScale(resampled.get(), const_cast<PLImage*>(mask), 3);
    resampled->MoveToCPU(true);
    maskedIndices = QVMemBlock(QVMemCheckedSize(6 * static_cast<uint64_t>(strip.cells), 2));
  }

  // clang-format off
  DrawMesh(gl, MeshDraw{strip, resampled.get(), maskedIndices, *warp, finish, draw, passSurface,
                        colourTexture, colourUnit, flowTexture, flowUnit, viewportWidth,
                        viewportHeight, sourceWidth, sourceHeight, flowWidth, flowHeight,
                        destinationWidth, destinationHeight, destinationBottomUp, amount, p,
                        blendMode, xDirection, yDirection, columns});
  // clang-format on
  // The buffers, arrays, bindings and matrices are given back first: an error of the whole
  // drawing shows now.
  ThrowOnGLError(gl);
  return 0;
}

namespace {

// The caller's framebuffer, texture unit, viewport and current colour, put back by Release.
void SaveCallerState(RenderResources& r) {
  if (!WindowSystem().currentContext()) return;
  r.gl.glGetIntegerv(GL_FRAMEBUFFER_BINDING, &r.savedFrameBuffer);
  r.gl.glGetIntegerv(GL_ACTIVE_TEXTURE, &r.savedUnit);
  r.gl.glPushAttrib(GL_VIEWPORT_BIT | GL_CURRENT_BIT);
  r.callerContext = true;
}

// Under the over rule (blend mode 0) the source is drawn with its channels swizzled into RGBA
// order on the device; FinishOnDevice swizzles the destination back and gives the source's copy
// up.
void SwizzleSourceToRGBA(ComputeDevice& device, PLImage* source, RenderResources& r) {
  cl_mem in = OCLInputImage(*source, false);
  r.sourceOutput = true;
  cl_mem out = OCLOutputImage(*source);
  OCLKernelArgs().Sampler(device, 0).Image(out).Image(in).Run(device, "OCLSwizzleToRGBA",
                                                              source->width, source->height);
  source->SwapCLImages();
  r.sourceSwizzled = true;
}

// The render surfaces: the destination's, the enlarged one drawn at the factor's size and its
// halfway step for factors above 2, or the one each sub-pixel pass draws into.
void CreateSurfaces(RenderResources& r, int32_t dw, int32_t dh, int32_t factor, bool enlarged,
                    bool subPixel) {
  r.main.create(2, dw, dh, 2);
  if (enlarged) {
    r.large.create(2, dw * factor, dh * factor, 4);
    if (factor > 2) r.intermediate.create(2, dw * factor / 2, dh * factor / 2, 6);
  }
  if (subPixel) r.pass.create(2, dw, dh, 6);
}

// The drawn colour and count into the destination (and the coverage) by the finishing kernels,
// which divide by the passes, and the source's channels back in their own order.
void FinishOnDevice(ComputeDevice& device, RenderResources& r, PLImage* destination,
                    PLImage* coverage, int32_t blendMode, float passes) {
  const int32_t dw = static_cast<int32_t>(destination->width);
  const int32_t dh = static_cast<int32_t>(destination->height);
  // The targets become current on the device only once the launch that writes them succeeds.
  cl_mem target = OCLTargetImage(*destination);
  const OpenCLFunctions& cl = OpenCL();
  if (!cl.clEnqueueAcquireGLObjects ||
      cl.clEnqueueAcquireGLObjects(OCLCurrentQueue(), 2, r.main.sharedImages, 0, nullptr,
                                   nullptr) != CL_SUCCESS)
    PLThrow(kPLErrNoDevice);
  r.main.acquired = 1;
  OCLKernelArgs()
      .Sampler(device, 0)
      .Image(target)
      .Image(r.main.sharedImages[0])
      .Image(r.main.sharedImages[1])
      .Float(passes)
      .Run(device, "OCLForwardWarpFinalizeGL", dw, dh);
  if (coverage) {
    cl_mem covered = OCLTargetImage(*coverage);
    OCLKernelArgs()
        .Sampler(device, 0)
        .Image(covered)
        .Image(r.main.sharedImages[1])
        .Float(passes)
        .Run(device, "OCLForwardWarpCoverageGL", dw, dh);
  }
  if (blendMode == 0) {
    OCLRunOverImage(*destination, "OCLSwizzleFromRGBA", [](OCLKernelArgs&) {});
    r.source->SwapCLImages();
    r.source->ReleaseCLOutImage();
    r.sourceOutput = r.sourceSwizzled = false;
  }
}

} // namespace

int32_t ForwardWarpGLRender(PLImage* destination, PLImage* source, PLImage* flow, int32_t blendMode,
                            int32_t factor, float amount, int32_t /*meshSpacing*/,
                            int32_t xDirection, int32_t yDirection, int32_t lineAxis,
                            int32_t /*bilinear*/, QVIdleAndProgressClass* /*progress*/,
                            PLImage* coverage, bool atFactorSize, bool useMipMap, float levelBias,
                            PLImage* mask) {
  // Like every OpenCL variant: targets a failed operation of this thread left pending are
  // forgotten before any launch here can mark them.
  ComputeDevice& device = OCLRequireDevice();
  const GLFunctions& gl = OpenGL();
  RenderResources r(&device, gl, source);
  const KeptOnCPU keptDestination(destination), keptCoverage(coverage);
  SaveCallerState(r);
  const int32_t dw = static_cast<int32_t>(destination->width);
  const int32_t dh = static_cast<int32_t>(destination->height);
  try {
    r.hidden = true; // a half-made hidden window is taken down too
    device.BeginHiddenGL();
    gl.glClampColor(GL_CLAMP_FRAGMENT_COLOR, GL_FALSE);
    gl.glClampColor(GL_CLAMP_READ_COLOR, GL_FALSE);
    if (blendMode == 0) SwizzleSourceToRGBA(device, source, r);
    r.colourTexture = source->CreateGLTexture(
        0, useMipMap ? MipLevelCount(source->width, source->height) : 0, levelBias);
    r.flowTexture = flow->CreateGLTexture(1, 0, 0.0f);

    const bool enlarged = atFactorSize && factor > 1;
    const bool subPixel = !atFactorSize && factor > 1;
    CreateSurfaces(r, dw, dh, factor, enlarged, subPixel);
    QVWarpRenderSurface& drawInto = enlarged ? r.large : r.main;
    DrawForwardWarpMeshGL(&drawInto, subPixel ? &r.pass : nullptr, r.colourTexture, 0,
                          r.flowTexture, 1, drawInto.width, drawInto.height,
                          static_cast<int32_t>(source->width), static_cast<int32_t>(source->height),
                          static_cast<int32_t>(flow->width), static_cast<int32_t>(flow->height), dw,
                          dh, destination->bottomUp, amount, subPixel ? factor : 1,
                          coverage ? 1 : 0, blendMode, xDirection, yDirection, lineAxis, mask);
    if (enlarged) {
      if (factor == 2) {
        Blit(gl, r.large, r.main);
      } else {
        Blit(gl, r.large, r.intermediate);
        Blit(gl, r.intermediate, r.main);
      }
    }
    ThrowOnGLError(gl);
    gl.glFinish();
    FinishOnDevice(device, r, destination, coverage, blendMode,
                   static_cast<float>(subPixel ? factor * factor : 1));
  } catch (PLErr) {
    keptDestination.Restore();
    keptCoverage.Restore();
    r.Release(true);
    throw;
  }
  r.Release(false);
  return 1;
}

int32_t ImageForwardWarpGL(PLImage* destination, PLImage* source, PLImage* flow, int32_t blendMode,
                           int32_t factor, float amount, int32_t meshSpacing, int32_t xDirection,
                           int32_t yDirection, int32_t lineAxis, int32_t bilinear,
                           QVIdleAndProgressClass* progress, PLImage* coverage, bool atFactorSize,
                           int32_t warpType, PLImage* mask) {
  bool useMipMap;
  float levelBias;
  ForwardWarpMipMapOfType(warpType, &useMipMap, &levelBias);
  SemaphoreHold hold(OCLRequireDevice().warpSemaphore);
  return ForwardWarpGLRender(destination, source, flow, blendMode, factor, amount, meshSpacing,
                             xDirection, yDirection, lineAxis, bilinear, progress, coverage,
                             atFactorSize, useMipMap, levelBias, mask);
}
