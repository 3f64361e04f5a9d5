#pragma once
// The OpenGL entry points the image library calls, reached through one function table.
//
// OpenGL 1.1 entries point at the system's OpenGL library by default. The later entry points
// (shader and program objects, and the window-system extension that releases a shared
// context's paired handle) exist only once a context is made and are null until whoever creates
// the contexts fills them; callers test them. Tests install a recorder.
#include <GL/gl.h>

#include <cstdint>

#ifndef GL_TEXTURE_RED_TYPE
#define GL_TEXTURE_RED_TYPE 0x8C10
#endif
#ifndef GL_HALF_FLOAT
#define GL_HALF_FLOAT 0x140B
#endif

struct GLFunctions {
  // OpenGL 1.1
  void (*glPushAttrib)(GLbitfield mask);
  void (*glPopAttrib)();
  void (*glBindTexture)(GLenum target, GLuint texture);
  void (*glGetTexLevelParameteriv)(GLenum target, GLint level, GLenum name, GLint* value);
  void (*glFinish)();
  GLenum (*glGetError)();
  // Later entry points, null until filled.
  void (*glDetachShader)(GLuint program, GLuint shader);
  void (*glDeleteShader)(GLuint shader);
  void (*glDeleteProgram)(GLuint program);
  int32_t (*releaseSharedHandle)(void* handle);
};

// The installed table; the OpenGL 1.1 entries are always callable.
const GLFunctions& OpenGL();
// Installs a copy of table, its null OpenGL 1.1 entries taking the system's functions (the later
// entry points are kept as given); null restores the default table. Not for production code.
void SetGLFunctions(const GLFunctions* table);
