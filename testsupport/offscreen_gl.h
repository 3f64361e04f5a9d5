#pragma once
// An OpenGL context on Mesa's surfaceless platform for the tests that run real OpenGL.
#include <dlfcn.h>
#include <link.h>

#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <set>
#include <string>

namespace vtest {

// The file names of the shared objects loaded in the process.
inline std::set<std::string> LoadedObjects() {
  std::set<std::string> names;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* out) {
        if (info->dlpi_name && info->dlpi_name[0]) {
          static_cast<std::set<std::string>*>(out)->insert(info->dlpi_name);
        }
        return 0;
      },
      &names);
  return names;
}

// An OpenGL context on Mesa's surfaceless platform, made current on the calling thread; inactive
// when the system offers none. libEGL is opened at run time like libGL, so that nothing links it.
//
// Everything the context brings in (libEGL, Mesa's EGL vendor library, the driver) stays loaded
// for the life of the process: Mesa unloads its driver when the display is terminated, and the
// driver's globals would then vanish while blocks they point at are still allocated, which the
// leak checker reports with stacks into a module no longer there.
class OffscreenContext {
public:
  OffscreenContext() {
    const std::set<std::string> before = LoadedObjects();
    open();
    for (const std::string& name : LoadedObjects()) {
      if (!before.count(name)) dlopen(name.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    }
  }
  ~OffscreenContext() {
    if (active_) makeCurrent_(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    if (context_ != EGL_NO_CONTEXT) destroy_(display_, context_);
    if (initialised_) terminate_(display_);
  }
  bool active() const { return active_; }

private:
  void open() {
    egl_ = dlopen("libEGL.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!egl_) return;
    auto getProc = reinterpret_cast<PFNEGLGETPROCADDRESSPROC>(dlsym(egl_, "eglGetProcAddress"));
    auto getDisplay =
        getProc
            ? reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(getProc("eglGetPlatformDisplayEXT"))
            : nullptr;
    auto initialize = reinterpret_cast<decltype(&eglInitialize)>(dlsym(egl_, "eglInitialize"));
    auto bindApi = reinterpret_cast<decltype(&eglBindAPI)>(dlsym(egl_, "eglBindAPI"));
    auto choose = reinterpret_cast<decltype(&eglChooseConfig)>(dlsym(egl_, "eglChooseConfig"));
    auto create = reinterpret_cast<decltype(&eglCreateContext)>(dlsym(egl_, "eglCreateContext"));
    makeCurrent_ = reinterpret_cast<decltype(&eglMakeCurrent)>(dlsym(egl_, "eglMakeCurrent"));
    destroy_ = reinterpret_cast<decltype(&eglDestroyContext)>(dlsym(egl_, "eglDestroyContext"));
    terminate_ = reinterpret_cast<decltype(&eglTerminate)>(dlsym(egl_, "eglTerminate"));
    if (!getDisplay || !initialize || !bindApi || !choose || !create || !makeCurrent_ ||
        !destroy_ || !terminate_)
      return;
    display_ = getDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    if (display_ == EGL_NO_DISPLAY || !initialize(display_, nullptr, nullptr)) return;
    initialised_ = true;
    if (!bindApi(EGL_OPENGL_API)) return;
    // No surface is ever made: a pbuffer-capable configuration, else none at all (configless).
    const EGLint attributes[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE,
                                 EGL_OPENGL_BIT, EGL_NONE};
    EGLConfig config = nullptr;
    EGLint found = 0;
    if (!choose(display_, attributes, &config, 1, &found) || found < 1) config = nullptr;
    context_ = create(display_, config, EGL_NO_CONTEXT, nullptr);
    if (context_ == EGL_NO_CONTEXT) return;
    active_ = makeCurrent_(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, context_) == EGL_TRUE;
  }

  void* egl_ = nullptr;
  EGLDisplay display_ = EGL_NO_DISPLAY;
  EGLContext context_ = EGL_NO_CONTEXT;
  bool initialised_ = false;
  bool active_ = false;
  decltype(&eglMakeCurrent) makeCurrent_ = nullptr;
  decltype(&eglDestroyContext) destroy_ = nullptr;
  decltype(&eglTerminate) terminate_ = nullptr;
};

} // namespace vtest
