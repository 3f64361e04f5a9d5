/*
 * Keeps the table of window-system calls that WindowSystem() hands out, reached through one atomic
 * pointer. The pointer starts at a constant table of refusals and moves to gInstalled when a
 * caller installs its own. Installing fills the null entries from the constant table first, so
 * callers never test an entry before calling it.
 */
#include "gl_window.h"

#include <atomic>
#include <chrono>

namespace {
WinWindow NoCreateWindow(uint32_t, const char*, const char*, uint32_t, int32_t, int32_t, int32_t,
                         int32_t, WinWindow, void*, WinModule, void*) {
  return nullptr;
}
int32_t NoDestroyWindow(WinWindow) { return 0; }
int32_t NoUnregisterClass(const char*, WinModule) { return 0; }
WinModule NoModuleHandle() { return nullptr; }
WinDC NoGetDC(WinWindow) { return nullptr; }
int32_t NoReleaseDC(WinWindow, WinDC) { return 0; }
int32_t NoChoosePixelFormat(WinDC, const PixelFormatDescriptor*) { return 0; }
int32_t NoSetPixelFormat(WinDC, int32_t, const PixelFormatDescriptor*) { return 0; }
// Leaves the description unwritten; callers must go by the 0 result.
int32_t NoDescribePixelFormat(WinDC, int32_t, uint32_t, PixelFormatDescriptor*) { return 0; }
WinGLContext NoCreateContext(WinDC) { return nullptr; }
int32_t NoDeleteContext(WinGLContext) { return 0; }
int32_t NoMakeCurrent(WinDC, WinGLContext) { return 0; }
WinDC NoCurrentDC() { return nullptr; }
WinGLContext NoCurrentContext() { return nullptr; }
// The cast keeps the count modulo 2^32, so unsigned subtraction survives a wrap: from 4294967295
// to 5 gives 6 ms.
uint32_t SteadyMilliseconds() {
  auto since = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// Positional, in the struct's member order. A member added there without an entry here would be
// null, and Fill would pass that null on.
constexpr WindowSystemFunctions kNoWindow{
    &NoCreateWindow,      &NoDestroyWindow,  &NoUnregisterClass,
    &NoModuleHandle,      &NoGetDC,          &NoReleaseDC,
    &NoChoosePixelFormat, &NoSetPixelFormat, &NoDescribePixelFormat,
    &NoCreateContext,     &NoDeleteContext,  &NoMakeCurrent,
    &NoCurrentDC,         &NoCurrentContext, &SteadyMilliseconds,
};

WindowSystemFunctions gInstalled{};
std::atomic<const WindowSystemFunctions*> gTable{&kNoWindow};

template <class F> void Fill(F& entry, F fallback) {
  if (!entry) entry = fallback;
}
} // namespace

// The acquire pairs with the release stores below, making gInstalled's entries visible along with
// its address.
const WindowSystemFunctions& WindowSystem() { return *gTable.load(std::memory_order_acquire); }

void SetWindowSystemFunctions(const WindowSystemFunctions* table) {
  if (!table) {
    gTable.store(&kNoWindow, std::memory_order_release);
    return;
  }
  // Calls to WindowSystem() during the rewrite of gInstalled get the constant table.
  gTable.store(&kNoWindow, std::memory_order_release);
  WindowSystemFunctions t = *table;
  Fill(t.createWindow, kNoWindow.createWindow);
  Fill(t.destroyWindow, kNoWindow.destroyWindow);
  Fill(t.unregisterClass, kNoWindow.unregisterClass);
  Fill(t.moduleHandle, kNoWindow.moduleHandle);
  Fill(t.getDC, kNoWindow.getDC);
  Fill(t.releaseDC, kNoWindow.releaseDC);
  Fill(t.choosePixelFormat, kNoWindow.choosePixelFormat);
  Fill(t.setPixelFormat, kNoWindow.setPixelFormat);
  Fill(t.describePixelFormat, kNoWindow.describePixelFormat);
  Fill(t.createContext, kNoWindow.createContext);
  Fill(t.deleteContext, kNoWindow.deleteContext);
  Fill(t.makeCurrent, kNoWindow.makeCurrent);
  Fill(t.currentDC, kNoWindow.currentDC);
  Fill(t.currentContext, kNoWindow.currentContext);
  Fill(t.milliseconds, kNoWindow.milliseconds);
  gInstalled = t;
  gTable.store(&gInstalled, std::memory_order_release);
}
