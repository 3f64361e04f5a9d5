#include "gl_api.h"

#include <atomic>

namespace {
void CallPushAttrib(GLbitfield mask) { glPushAttrib(mask); }
void CallPopAttrib() { glPopAttrib(); }
void CallBindTexture(GLenum target, GLuint texture) { glBindTexture(target, texture); }
void CallGetTexLevelParameteriv(GLenum target, GLint level, GLenum name, GLint* value) {
  glGetTexLevelParameteriv(target, level, name, value);
}
void CallFinish() { glFinish(); }
GLenum CallGetError() { return glGetError(); }

constexpr GLFunctions kSystem{
    &CallPushAttrib, &CallPopAttrib, &CallBindTexture, &CallGetTexLevelParameteriv,
    &CallFinish,     &CallGetError,  nullptr,          nullptr,
    nullptr,         nullptr,
};

GLFunctions gInstalled{};
std::atomic<const GLFunctions*> gTable{&kSystem};

template <class F> void Fill(F& entry, F fallback) {
  if (!entry) entry = fallback;
}
} // namespace

const GLFunctions& OpenGL() { return *gTable.load(std::memory_order_acquire); }

void SetGLFunctions(const GLFunctions* table) {
  gTable.store(&kSystem, std::memory_order_release);
  if (!table) return;
  GLFunctions t = *table;
  Fill(t.glPushAttrib, kSystem.glPushAttrib);
  Fill(t.glPopAttrib, kSystem.glPopAttrib);
  Fill(t.glBindTexture, kSystem.glBindTexture);
  Fill(t.glGetTexLevelParameteriv, kSystem.glGetTexLevelParameteriv);
  Fill(t.glFinish, kSystem.glFinish);
  Fill(t.glGetError, kSystem.glGetError);
  gInstalled = t;
  gTable.store(&gInstalled, std::memory_order_release);
}
