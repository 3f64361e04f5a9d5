#include "QVWarpShader.h"

#include "platform/winsys/gl_api.h"

QVWarpShader::~QVWarpShader() { release(); }

namespace {

// Deletes what a failed build made; ids of 0 were never made.
void DeleteObjects(const GLFunctions& gl, GLuint program, GLuint vertex, GLuint fragment) {
  if (program) {
    if (vertex) gl.glDetachShader(program, vertex);
    if (fragment) gl.glDetachShader(program, fragment);
    gl.glDeleteProgram(program);
  }
  if (vertex) gl.glDeleteShader(vertex);
  if (fragment) gl.glDeleteShader(fragment);
}

bool Compile(const GLFunctions& gl, GLuint shader, const char* source) {
  gl.glShaderSource(shader, 1, &source, nullptr);
  gl.glCompileShader(shader);
  GLint ok = GL_FALSE;
  gl.glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
  return ok == GL_TRUE;
}

} // namespace

bool QVWarpShader::build(const char* vertexSource, const char* fragmentSource) {
  if (built) return true;
  // Checked before anything is created, so that a missing source leaves no object behind.
  if (!vertexSource || !fragmentSource) return false;
  const GLFunctions& gl = OpenGL();
  GLuint vertex = gl.glCreateShader(GL_VERTEX_SHADER);
  GLuint fragment = gl.glCreateShader(GL_FRAGMENT_SHADER);
  GLuint program = 0;
  bool ok = vertex != 0 && fragment != 0;
  if (ok) {
    const bool vertexOk = Compile(gl, vertex, vertexSource);
    const bool fragmentOk = Compile(gl, fragment, fragmentSource);
    ok = vertexOk && fragmentOk;
  }
  if (ok) {
    program = gl.glCreateProgram();
    ok = program != 0;
  }
  if (ok) {
    gl.glAttachShader(program, fragment);
    gl.glAttachShader(program, vertex);
    gl.glLinkProgram(program);
    GLint linked = GL_FALSE;
    gl.glGetProgramiv(program, GL_LINK_STATUS, &linked);
    ok = linked == GL_TRUE;
  }
  // The error state is read once so that a later check does not see this build's errors.
  gl.glGetError();
  if (!ok) {
    DeleteObjects(gl, program, vertex, fragment);
    return false;
  }
  programId = program;
  vertexShaderId = vertex;
  fragmentShaderId = fragment;
  built = 1;
  return true;
}

void QVWarpShader::release() {
  if (!built) return;
  const GLFunctions& gl = OpenGL();
  gl.glDetachShader(programId, vertexShaderId);
  gl.glDetachShader(programId, fragmentShaderId);
  gl.glDeleteShader(vertexShaderId);
  gl.glDeleteShader(fragmentShaderId);
  gl.glDeleteProgram(programId);
  programId = vertexShaderId = fragmentShaderId = 0;
  built = 0;
}
