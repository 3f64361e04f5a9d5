#pragma once
// The OpenGL entry points the image library calls, reached through one function table.
//
// The plug-ins are not linked against an OpenGL library, so that they load on hosts without one
// (render nodes). The table is resolved at its first use from the system's OpenGL library,
// opened at run time ("libGL.so.1", else "libOpenGL.so.0"). Every entry is callable: an entry
// point the system lacks (all of them, when there is no OpenGL library) does nothing, hands out
// no object (ids 0, queried values 0) and leaves GL_INVALID_OPERATION for the next glGetError of
// the calling thread, so that the OpenGL paths fail as they fail on any OpenGL error. Calls go to
// whatever context is current on the calling thread. Tests install a recorder.
#include <GL/gl.h>
#include <GL/glext.h>

#include <cstdint>

#ifndef GL_TEXTURE_RED_TYPE
#define GL_TEXTURE_RED_TYPE 0x8C10
#endif
#ifndef GL_HALF_FLOAT
#define GL_HALF_FLOAT 0x140B
#endif

// The entry points that draw the GPU forward warp's mesh and finish its passes, beyond those
// listed in the table: X(return type, name, parameter types...).
#define VANTREL_GL_MESH_ENTRIES(X)                                                                 \
  X(void, glGetIntegerv, GLenum, GLint*)                                                           \
  X(void, glDisable, GLenum)                                                                       \
  X(void, glViewport, GLint, GLint, GLsizei, GLsizei)                                              \
  X(void, glMatrixMode, GLenum)                                                                    \
  X(void, glLoadIdentity)                                                                          \
  X(void, glOrtho, GLdouble, GLdouble, GLdouble, GLdouble, GLdouble, GLdouble)                     \
  X(void, glClearColor, GLfloat, GLfloat, GLfloat, GLfloat)                                        \
  X(void, glClear, GLbitfield)                                                                     \
  X(void, glBlendFunc, GLenum, GLenum)                                                             \
  X(void, glBlendFuncSeparate, GLenum, GLenum, GLenum, GLenum)                                     \
  X(void, glBlendEquation, GLenum)                                                                 \
  X(void, glClampColor, GLenum, GLenum)                                                            \
  X(void, glUseProgram, GLuint)                                                                    \
  X(GLint, glGetUniformLocation, GLuint, const GLchar*)                                            \
  X(void, glUniform1f, GLint, GLfloat)                                                             \
  X(void, glUniform1i, GLint, GLint)                                                               \
  X(void, glGenBuffers, GLsizei, GLuint*)                                                          \
  X(void, glBindBuffer, GLenum, GLuint)                                                            \
  X(void, glBufferData, GLenum, GLsizeiptr, const void*, GLenum)                                   \
  X(void, glDeleteBuffers, GLsizei, const GLuint*)                                                 \
  X(void, glEnableClientState, GLenum)                                                             \
  X(void, glDisableClientState, GLenum)                                                            \
  X(void, glClientActiveTexture, GLenum)                                                           \
  X(void, glVertexPointer, GLint, GLenum, GLsizei, const void*)                                    \
  X(void, glTexCoordPointer, GLint, GLenum, GLsizei, const void*)                                  \
  X(void, glDrawElements, GLenum, GLsizei, GLenum, const void*)                                    \
  X(void, glBlitFramebuffer, GLint, GLint, GLint, GLint, GLint, GLint, GLint, GLint, GLbitfield,   \
    GLenum)                                                                                        \
  X(void, glReadBuffer, GLenum)                                                                    \
  X(void, glDrawBuffer, GLenum)                                                                    \
  X(void, glTexCoord2f, GLfloat, GLfloat)

struct GLFunctions {
  // OpenGL 1.1
  void (*glPushAttrib)(GLbitfield mask);
  void (*glPopAttrib)();
  void (*glBindTexture)(GLenum target, GLuint texture);
  void (*glGetTexLevelParameteriv)(GLenum target, GLint level, GLenum name, GLint* value);
  void (*glFinish)();
  GLenum (*glGetError)();
  void (*glEnable)(GLenum capability);
  void (*glGenTextures)(GLsizei n, GLuint* textures);
  void (*glDeleteTextures)(GLsizei n, const GLuint* textures);
  void (*glTexParameteri)(GLenum target, GLenum name, GLint value);
  void (*glTexParameterf)(GLenum target, GLenum name, GLfloat value);
  void (*glTexImage2D)(GLenum target, GLint level, GLint internalFormat, GLsizei width,
                       GLsizei height, GLint border, GLenum format, GLenum type,
                       const void* pixels);
  // Later entry points: texture units, mip maps, shaders and programs, frame buffers.
  void (*glActiveTexture)(GLenum unit);
  void (*glGenerateMipmap)(GLenum target);
  GLuint (*glCreateShader)(GLenum type);
  void (*glShaderSource)(GLuint shader, GLsizei count, const GLchar* const* strings,
                         const GLint* lengths);
  void (*glCompileShader)(GLuint shader);
  void (*glGetShaderiv)(GLuint shader, GLenum name, GLint* value);
  GLuint (*glCreateProgram)();
  void (*glAttachShader)(GLuint program, GLuint shader);
  void (*glLinkProgram)(GLuint program);
  void (*glGetProgramiv)(GLuint program, GLenum name, GLint* value);
  void (*glDetachShader)(GLuint program, GLuint shader);
  void (*glDeleteShader)(GLuint shader);
  void (*glDeleteProgram)(GLuint program);
  void (*glGenFramebuffers)(GLsizei n, GLuint* framebuffers);
  void (*glBindFramebuffer)(GLenum target, GLuint framebuffer);
  void (*glFramebufferTexture2D)(GLenum target, GLenum attachment, GLenum textarget, GLuint texture,
                                 GLint level);
  void (*glDeleteFramebuffers)(GLsizei n, const GLuint* framebuffers);
  void (*glDeleteRenderbuffers)(GLsizei n, const GLuint* renderbuffers);
  void (*glDrawBuffers)(GLsizei n, const GLenum* buffers);
  // The window-system extension that releases a shared context's paired handle (none here).
  int32_t (*releaseSharedHandle)(void* handle);
  // Fixed-function drawing of the overlay interacts, in the host's viewer context.
  void (*glPushMatrix)();
  void (*glPopMatrix)();
  void (*glTranslated)(GLdouble x, GLdouble y, GLdouble z);
  void (*glColor3d)(GLdouble red, GLdouble green, GLdouble blue);
  void (*glBegin)(GLenum mode);
  void (*glEnd)();
  void (*glVertex2d)(GLdouble x, GLdouble y);
  void (*glVertex2f)(GLfloat x, GLfloat y);
  // The drawing of the GPU forward warp (VANTREL_GL_MESH_ENTRIES below).
#define VANTREL_GL_MEMBER(R, name, ...) R (*name)(__VA_ARGS__) = nullptr;
  VANTREL_GL_MESH_ENTRIES(VANTREL_GL_MEMBER)
#undef VANTREL_GL_MEMBER
};

// The installed table, else the system's (resolved on first use); every entry is callable.
const GLFunctions& OpenGL();
// True when the system's OpenGL library could be opened (opens it on first use). Only the tests
// ask: those that need a real context skip without it.
bool OpenGLLibraryAvailable();
// Installs a copy of table, its null entries taking the answers of a missing entry point; null
// restores the system's table. Not for production code; later changes to the caller's table are
// not seen.
void SetGLFunctions(const GLFunctions* table);
