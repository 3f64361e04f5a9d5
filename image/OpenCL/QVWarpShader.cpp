#include "QVWarpShader.h"

#include "platform/winsys/gl_api.h"

QVWarpShader::~QVWarpShader() { release(); }

void QVWarpShader::release() {
  if (!built) return;
  const GLFunctions& gl = OpenGL();
  if (gl.glDetachShader) {
    gl.glDetachShader(programId, vertexShaderId);
    gl.glDetachShader(programId, fragmentShaderId);
  }
  if (gl.glDeleteShader) {
    gl.glDeleteShader(vertexShaderId);
    gl.glDeleteShader(fragmentShaderId);
  }
  if (gl.glDeleteProgram) gl.glDeleteProgram(programId);
  programId = vertexShaderId = fragmentShaderId = 0;
  built = 0;
}
