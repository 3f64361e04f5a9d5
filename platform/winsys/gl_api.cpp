#include "gl_api.h"

#include <dlfcn.h>

#include <atomic>
#include <mutex>

namespace {

// The error a missing entry point leaves for the calling thread's next glGetError.
thread_local GLenum tMissingCallError = GL_NO_ERROR;

// Only one error is kept per thread, so several missing calls in a row produce a single
// GL_INVALID_OPERATION.
void Missing() { tMissingCallError = GL_INVALID_OPERATION; }

void NoPushAttrib(GLbitfield) { Missing(); }
void NoPopAttrib() { Missing(); }
void NoBindTexture(GLenum, GLuint) { Missing(); }
// The output is cleared so that a caller that reads it before checking for errors sees 0 and not
// an uninitialised value.
void NoGetTexLevelParameteriv(GLenum, GLint, GLenum, GLint* value) {
  if (value) *value = 0;
  Missing();
}
void NoFinish() { Missing(); }
// Reading the error also clears it, as glGetError does, so a loop that drains errors until
// GL_NO_ERROR ends.
GLenum NoGetError() {
  const GLenum e = tMissingCallError;
  tMissingCallError = GL_NO_ERROR;
  return e;
}
void NoEnable(GLenum) { Missing(); }
void NoGenTextures(GLsizei n, GLuint* ids) {
  // A null array or a count of zero or less skips the loop. Zero is never a generated texture
  // name.
  for (GLsizei i = 0; ids && i < n; ++i) ids[i] = 0;
  Missing();
}
void NoDeleteTextures(GLsizei, const GLuint*) { Missing(); }
void NoTexParameteri(GLenum, GLenum, GLint) { Missing(); }
void NoTexParameterf(GLenum, GLenum, GLfloat) { Missing(); }
void NoTexImage2D(GLenum, GLint, GLint, GLsizei, GLsizei, GLint, GLenum, GLenum, const void*) {
  Missing();
}
void NoActiveTexture(GLenum) { Missing(); }
void NoGenerateMipmap(GLenum) { Missing(); }
GLuint NoCreateShader(GLenum) {
  Missing();
  // Zero is what glCreateShader itself returns on failure, so the usual check catches it.
  return 0;
}
void NoShaderSource(GLuint, GLsizei, const GLchar* const*, const GLint*) { Missing(); }
void NoCompileShader(GLuint) { Missing(); }
void NoGetShaderiv(GLuint, GLenum, GLint* value) {
  // Zero equals GL_FALSE, so a compile status query reads as failed and an info log length as
  // empty.
  if (value) *value = 0;
  Missing();
}
GLuint NoCreateProgram() {
  Missing();
  return 0;
}
void NoAttachShader(GLuint, GLuint) { Missing(); }
void NoLinkProgram(GLuint) { Missing(); }
void NoGetProgramiv(GLuint, GLenum, GLint* value) {
  // As with shaders, a link status query reads as failed.
  if (value) *value = 0;
  Missing();
}
void NoDetachShader(GLuint, GLuint) { Missing(); }
void NoDeleteShader(GLuint) { Missing(); }
void NoDeleteProgram(GLuint) { Missing(); }
void NoGenFramebuffers(GLsizei n, GLuint* ids) {
  for (GLsizei i = 0; ids && i < n; ++i) ids[i] = 0;
  Missing();
}
void NoBindFramebuffer(GLenum, GLuint) { Missing(); }
void NoFramebufferTexture2D(GLenum, GLenum, GLenum, GLuint, GLint) { Missing(); }
void NoDeleteFramebuffers(GLsizei, const GLuint*) { Missing(); }
void NoDeleteRenderbuffers(GLsizei, const GLuint*) { Missing(); }
void NoDrawBuffers(GLsizei, const GLenum*) { Missing(); }
// Not an OpenGL call: nothing to release, no error.
int32_t NoReleaseSharedHandle(void*) { return 0; }
void NoPushMatrix() { Missing(); }
void NoPopMatrix() { Missing(); }
void NoTranslated(GLdouble, GLdouble, GLdouble) { Missing(); }
void NoColor3d(GLdouble, GLdouble, GLdouble) { Missing(); }
void NoBegin(GLenum) { Missing(); }
void NoEnd() { Missing(); }
void NoVertex2d(GLdouble, GLdouble) { Missing(); }
void NoVertex2f(GLfloat, GLfloat) { Missing(); }

// A missing entry of the mesh list: no object, no value; the out-parameters of the queries are
// cleared and an unknown uniform has location -1.
template <class R, class... A> R NoEntry(A...) {
  Missing();
  // R() gives zero or null for a value type and is also valid when R is void, so one template
  // serves every signature.
  return R();
}
void NoGetIntegerv(GLenum, GLint* value) {
  if (value) *value = 0;
  Missing();
}
void NoGenBuffers(GLsizei n, GLuint* ids) {
  for (GLsizei i = 0; ids && i < n; ++i) ids[i] = 0;
  Missing();
}
GLint NoGetUniformLocation(GLuint, const GLchar*) {
  Missing();
  // Zero can be a real uniform location, while glUniform calls silently ignore -1.
  return -1;
}

constexpr GLFunctions MissingTable() {
  // The initialisers are positional, so they must keep the order of the struct's members; entries
  // of the same signature could be swapped without a compile error.
  GLFunctions t{
      &NoPushAttrib,
      &NoPopAttrib,
      &NoBindTexture,
      &NoGetTexLevelParameteriv,
      &NoFinish,
      &NoGetError,
      &NoEnable,
      &NoGenTextures,
      &NoDeleteTextures,
      &NoTexParameteri,
      &NoTexParameterf,
      &NoTexImage2D,
      &NoActiveTexture,
      &NoGenerateMipmap,
      &NoCreateShader,
      &NoShaderSource,
      &NoCompileShader,
      &NoGetShaderiv,
      &NoCreateProgram,
      &NoAttachShader,
      &NoLinkProgram,
      &NoGetProgramiv,
      &NoDetachShader,
      &NoDeleteShader,
      &NoDeleteProgram,
      &NoGenFramebuffers,
      &NoBindFramebuffer,
      &NoFramebufferTexture2D,
      &NoDeleteFramebuffers,
      &NoDeleteRenderbuffers,
      &NoDrawBuffers,
      &NoReleaseSharedHandle,
      &NoPushMatrix,
      &NoPopMatrix,
      &NoTranslated,
      &NoColor3d,
      &NoBegin,
      &NoEnd,
      &NoVertex2d,
      &NoVertex2f,
  };
// The ## drops the comma before an empty argument list, so entries without parameters expand
// correctly.
#define VANTREL_MISSING(R, name, ...) t.name = &NoEntry<R, ##__VA_ARGS__>;
  VANTREL_GL_MESH_ENTRIES(VANTREL_MISSING)
#undef VANTREL_MISSING
  t.glGetIntegerv = &NoGetIntegerv;
  t.glGenBuffers = &NoGenBuffers;
  t.glGetUniformLocation = &NoGetUniformLocation;
  return t;
}
// Being constexpr, the table is ready before any dynamic initialisation, so static constructors
// elsewhere can already use it.
constexpr GLFunctions kMissing = MissingTable();

// ---- the system's OpenGL library --------------------------------------------------------------

void* gLibrary = nullptr;
GLFunctions gSystem = kMissing;
GLenum (*gSystemGetError)() = nullptr;
std::once_flag gResolveOnce;

// A missing entry's error comes first, then the context's own.
GLenum SystemGetError() {
  // Taking the missing-call error first leaves the context's error in place. If both are pending,
  // the first call returns GL_INVALID_OPERATION and the next returns the driver's error.
  const GLenum missing = NoGetError();
  if (missing != GL_NO_ERROR) return missing;
  return gSystemGetError();
}

using ProcAddress = void* (*)(const GLubyte*);

template <class F> void Resolve(F& entry, const char* name, ProcAddress getProc) {
  void* p = dlsym(gLibrary, name);
  if (!p && getProc) p = getProc(reinterpret_cast<const GLubyte*>(name));
  if (p) entry = reinterpret_cast<F>(p);
}

void ResolveSystem() {
  for (const char* name : {"libGL.so.1", "libOpenGL.so.0"}) {
    // RTLD_NOW makes a library with unresolved symbols fail here and not in a later call;
    // RTLD_LOCAL keeps its symbols out of the global namespace.
    gLibrary = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (gLibrary) break;
  }
  if (!gLibrary) return;
  // May be null, as libOpenGL doesn't carry the GLX functions; Resolve then relies on dlsym alone.
  ProcAddress getProc = reinterpret_cast<ProcAddress>(dlsym(gLibrary, "glXGetProcAddressARB"));
  GLFunctions& t = gSystem;
#define VANTREL_RESOLVE(entry) Resolve(t.entry, #entry, getProc)
  VANTREL_RESOLVE(glPushAttrib);
  VANTREL_RESOLVE(glPopAttrib);
  VANTREL_RESOLVE(glBindTexture);
  VANTREL_RESOLVE(glGetTexLevelParameteriv);
  VANTREL_RESOLVE(glFinish);
  VANTREL_RESOLVE(glEnable);
  VANTREL_RESOLVE(glGenTextures);
  VANTREL_RESOLVE(glDeleteTextures);
  VANTREL_RESOLVE(glTexParameteri);
  VANTREL_RESOLVE(glTexParameterf);
  VANTREL_RESOLVE(glTexImage2D);
  VANTREL_RESOLVE(glActiveTexture);
  VANTREL_RESOLVE(glGenerateMipmap);
  VANTREL_RESOLVE(glCreateShader);
  VANTREL_RESOLVE(glShaderSource);
  VANTREL_RESOLVE(glCompileShader);
  VANTREL_RESOLVE(glGetShaderiv);
  VANTREL_RESOLVE(glCreateProgram);
  VANTREL_RESOLVE(glAttachShader);
  VANTREL_RESOLVE(glLinkProgram);
  VANTREL_RESOLVE(glGetProgramiv);
  VANTREL_RESOLVE(glDetachShader);
  VANTREL_RESOLVE(glDeleteShader);
  VANTREL_RESOLVE(glDeleteProgram);
  VANTREL_RESOLVE(glGenFramebuffers);
  VANTREL_RESOLVE(glBindFramebuffer);
  VANTREL_RESOLVE(glFramebufferTexture2D);
  VANTREL_RESOLVE(glDeleteFramebuffers);
  VANTREL_RESOLVE(glDeleteRenderbuffers);
  VANTREL_RESOLVE(glDrawBuffers);
  VANTREL_RESOLVE(glPushMatrix);
  VANTREL_RESOLVE(glPopMatrix);
  VANTREL_RESOLVE(glTranslated);
  VANTREL_RESOLVE(glColor3d);
  VANTREL_RESOLVE(glBegin);
  VANTREL_RESOLVE(glEnd);
  VANTREL_RESOLVE(glVertex2d);
  VANTREL_RESOLVE(glVertex2f);
#define VANTREL_RESOLVE_MESH(R, name, ...) VANTREL_RESOLVE(name);
  VANTREL_GL_MESH_ENTRIES(VANTREL_RESOLVE_MESH)
#undef VANTREL_RESOLVE_MESH
#undef VANTREL_RESOLVE
  GLenum (*getError)() = nullptr;
  // Resolved into a local and not into the table, because the table must point to the wrapper that
  // also reports missing calls.
  Resolve(getError, "glGetError", getProc);
  if (getError) {
    // Set before the wrapper goes into the table, since SystemGetError calls this pointer without
    // a check.
    gSystemGetError = getError;
    t.glGetError = &SystemGetError;
  }
}

const GLFunctions& System() {
  // Threads that arrive during the first call wait until the table is complete; later calls return
  // at once.
  std::call_once(gResolveOnce, &ResolveSystem);
  return gSystem;
}

GLFunctions gInstalled = kMissing;
std::atomic<const GLFunctions*> gTable{nullptr}; // null: the system's table

template <class F> void Fill(F& entry, F fallback) {
  // Replaces only null entries, so a partial table keeps the functions it does provide.
  if (!entry) entry = fallback;
}

} // namespace

const GLFunctions& OpenGL() {
  const GLFunctions* t = gTable.load(std::memory_order_acquire);
  return t ? *t : System();
}

bool OpenGLLibraryAvailable() {
  // Forces the one-time load so that gLibrary is settled before it is read. The answer concerns
  // the system library even while another table is installed, and doesn't promise that every entry
  // was found.
  System();
  return gLibrary != nullptr;
}

void SetGLFunctions(const GLFunctions* table) {
  // Withdraws the installed table before gInstalled is rewritten; until the final store, OpenGL()
  // hands out the system's table.
  gTable.store(nullptr, std::memory_order_release);
  if (!table) return;
  // Works on a copy, so the caller's table is left unchanged and need not outlive this call.
  GLFunctions t = *table;
// A new member outside the mesh list must be added here, in MissingTable and, if it is a GL
// function, in ResolveSystem; otherwise a null in a caller's table stays null.
#define VANTREL_FILL(entry) Fill(t.entry, kMissing.entry)
  VANTREL_FILL(glPushAttrib);
  VANTREL_FILL(glPopAttrib);
  VANTREL_FILL(glBindTexture);
  VANTREL_FILL(glGetTexLevelParameteriv);
  VANTREL_FILL(glFinish);
  VANTREL_FILL(glGetError);
  VANTREL_FILL(glEnable);
  VANTREL_FILL(glGenTextures);
  VANTREL_FILL(glDeleteTextures);
  VANTREL_FILL(glTexParameteri);
  VANTREL_FILL(glTexParameterf);
  VANTREL_FILL(glTexImage2D);
  VANTREL_FILL(glActiveTexture);
  VANTREL_FILL(glGenerateMipmap);
  VANTREL_FILL(glCreateShader);
  VANTREL_FILL(glShaderSource);
  VANTREL_FILL(glCompileShader);
  VANTREL_FILL(glGetShaderiv);
  VANTREL_FILL(glCreateProgram);
  VANTREL_FILL(glAttachShader);
  VANTREL_FILL(glLinkProgram);
  VANTREL_FILL(glGetProgramiv);
  VANTREL_FILL(glDetachShader);
  VANTREL_FILL(glDeleteShader);
  VANTREL_FILL(glDeleteProgram);
  VANTREL_FILL(glGenFramebuffers);
  VANTREL_FILL(glBindFramebuffer);
  VANTREL_FILL(glFramebufferTexture2D);
  VANTREL_FILL(glDeleteFramebuffers);
  VANTREL_FILL(glDeleteRenderbuffers);
  VANTREL_FILL(glDrawBuffers);
  VANTREL_FILL(releaseSharedHandle);
  VANTREL_FILL(glPushMatrix);
  VANTREL_FILL(glPopMatrix);
  VANTREL_FILL(glTranslated);
  VANTREL_FILL(glColor3d);
  VANTREL_FILL(glBegin);
  VANTREL_FILL(glEnd);
  VANTREL_FILL(glVertex2d);
  VANTREL_FILL(glVertex2f);
#define VANTREL_FILL_MESH(R, name, ...) VANTREL_FILL(name);
  VANTREL_GL_MESH_ENTRIES(VANTREL_FILL_MESH)
#undef VANTREL_FILL_MESH
#undef VANTREL_FILL
  gInstalled = t;
  // Published last, with release order, so a thread that loads this pointer sees the filled
  // entries.
  gTable.store(&gInstalled, std::memory_order_release);
}
