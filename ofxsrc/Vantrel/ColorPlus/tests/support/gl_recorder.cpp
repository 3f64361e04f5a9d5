/*
 * Appends the name and arguments of each drawing call it defines to one process-wide log and draws
 * nothing. Clear() empties the log before the drawing of interest, and Calls() then gives the
 * sequence in call order.
 */
#include "gl_recorder.h"

#include <GL/gl.h>

#include <mutex>

namespace gl_recorder {
namespace {

std::mutex gMutex;
// Hands out the shared list itself, so callers must hold gMutex for as long as they use the
// reference.
std::vector<Call>& Log() {
  static std::vector<Call> calls;
  return calls;
}

void Record(const char* name, std::vector<double> args) {
  std::lock_guard<std::mutex> lock(gMutex);
  Log().push_back({name, std::move(args)});
}

} // namespace

// Returns a copy taken under the lock, so calls recorded later do not change it.
std::vector<Call> Calls() {
  std::lock_guard<std::mutex> lock(gMutex);
  return Log();
}

void Clear() {
  std::lock_guard<std::mutex> lock(gMutex);
  Log().clear();
}

} // namespace gl_recorder

extern "C" {

__attribute__((visibility("default"))) void glPushMatrix() {
  gl_recorder::Record("glPushMatrix", {});
}
__attribute__((visibility("default"))) void glPopMatrix() {
  gl_recorder::Record("glPopMatrix", {});
}
__attribute__((visibility("default"))) void glTranslated(GLdouble x, GLdouble y, GLdouble z) {
  gl_recorder::Record("glTranslated", {x, y, z});
}
__attribute__((visibility("default"))) void glColor3d(GLdouble r, GLdouble g, GLdouble b) {
  gl_recorder::Record("glColor3d", {r, g, b});
}
__attribute__((visibility("default"))) void glBegin(GLenum mode) {
  gl_recorder::Record("glBegin", {double(mode)});
}
__attribute__((visibility("default"))) void glEnd() { gl_recorder::Record("glEnd", {}); }
__attribute__((visibility("default"))) void glVertex2d(GLdouble x, GLdouble y) {
  gl_recorder::Record("glVertex2d", {x, y});
}
__attribute__((visibility("default"))) void glVertex2f(GLfloat x, GLfloat y) {
  gl_recorder::Record("glVertex2f", {x, y});
}
// Not recorded, so polling for errors leaves no entry in the log.
__attribute__((visibility("default"))) GLenum glGetError() { return GL_NO_ERROR; }
}
