/*
 * Defines OpenGL entry points that draw nothing: the drawing and matrix calls each append their
 * name and arguments to one process-wide log. Tests call Clear, run the drawing code, take a
 * snapshot with Calls, then pass it to Script or Vertices, which read only that snapshot. One
 * mutex guards the log, so recording and reading may happen on different threads.
 */
#include "gl_recorder.h"

#include <GL/gl.h>

#include <cstdio>
#include <mutex>

namespace vtest::gl {
namespace {

std::mutex gMutex;
// Callers hold gMutex for as long as they use the returned reference.
std::vector<Call>& Log() {
  static std::vector<Call> calls;
  return calls;
}

void Record(const char* name, std::vector<double> args) {
  std::lock_guard<std::mutex> lock(gMutex);
  Log().push_back({name, std::move(args)});
}

} // namespace

std::vector<Call> Calls() {
  std::lock_guard<std::mutex> lock(gMutex);
  // The copy is made before the lock is released, so later recording cannot change it.
  return Log();
}

void Clear() {
  std::lock_guard<std::mutex> lock(gMutex);
  Log().clear();
}

std::string Number(double v) {
  char text[32];
  // Six significant digits hide float widening: 0.1f recorded as a double still prints as 0.1.
  std::snprintf(text, sizeof text, "%g", v);
  return text;
}

std::string Script(const std::vector<Call>& calls) {
  std::string s;
  auto add = [&](const std::string& word) { s += (s.empty() ? "" : " ") + word; };
  for (size_t i = 0; i < calls.size(); ++i) {
    const Call& c = calls[i];
    if (c.name == "glPushMatrix") add("push");
    if (c.name == "glPopMatrix") add("pop");
    if (c.name == "glTranslated") add("translate " + Number(c.args[0]) + "," + Number(c.args[1]));
    if (c.name == "glColor3d") {
      add("colour " + Number(c.args[0]) + "," + Number(c.args[1]) + "," + Number(c.args[2]));
    }
    if (c.name == "glBegin") {
      int vertices = 0;
      // Stops on the last call before glEnd, or at the log's end; c still refers to the glBegin.
      while (i + 1 < calls.size() && calls[i + 1].name != "glEnd") {
        ++i;
        ++vertices;
      }
      ++i;
      add((c.args[0] == GL_LINE_LOOP ? "loop[" : "lines[") + std::to_string(vertices) + "]");
    }
  }
  return s;
}

std::vector<std::vector<double>> Vertices(const std::vector<Call>& calls, int n) {
  std::vector<std::vector<double>> out;
  int pair = -1;
  bool inside = false;
  for (const Call& c : calls) {
    // The first glBegin raises pair from -1 to 0; an n past the last pair yields an empty result.
    if (c.name == "glBegin") inside = ++pair == n;
    if (c.name == "glEnd") inside = false;
    if (inside && (c.name == "glVertex2d" || c.name == "glVertex2f")) out.push_back(c.args);
  }
  return out;
}

} // namespace vtest::gl

extern "C" {

__attribute__((visibility("default"))) void glPushMatrix() {
  vtest::gl::Record("glPushMatrix", {});
}
__attribute__((visibility("default"))) void glPopMatrix() { vtest::gl::Record("glPopMatrix", {}); }
__attribute__((visibility("default"))) void glTranslated(GLdouble x, GLdouble y, GLdouble z) {
  vtest::gl::Record("glTranslated", {x, y, z});
}
__attribute__((visibility("default"))) void glColor3d(GLdouble r, GLdouble g, GLdouble b) {
  vtest::gl::Record("glColor3d", {r, g, b});
}
__attribute__((visibility("default"))) void glBegin(GLenum mode) {
  vtest::gl::Record("glBegin", {double(mode)});
}
__attribute__((visibility("default"))) void glEnd() { vtest::gl::Record("glEnd", {}); }
__attribute__((visibility("default"))) void glVertex2d(GLdouble x, GLdouble y) {
  vtest::gl::Record("glVertex2d", {x, y});
}
__attribute__((visibility("default"))) void glVertex2f(GLfloat x, GLfloat y) {
  vtest::gl::Record("glVertex2f", {x, y});
}
// Not recorded, so error polling leaves no trace in the log.
__attribute__((visibility("default"))) GLenum glGetError() { return GL_NO_ERROR; }
}
