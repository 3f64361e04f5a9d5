#include "winsys.h"

#include <cstdio>
#include <mutex>

namespace {

std::mutex gHookMutex;
WinsysMessageBoxHook gHook = nullptr;
void* gHookContext = nullptr;

int DefaultMessageBox(const char* text, const char* caption) {
  std::fprintf(stderr, "%s: %s\n", caption ? caption : "", text ? text : "");
  std::fflush(stderr);
  return kWinsysMessageBoxOk;
}

} // namespace

void WinsysSetMessageBoxHook(WinsysMessageBoxHook hook, void* context) {
  std::lock_guard<std::mutex> lock(gHookMutex);
  gHook = hook;
  gHookContext = hook ? context : nullptr;
}

int WinsysMessageBox(const char* text, const char* caption, uint32_t type) {
  WinsysMessageBoxHook hook;
  void* context;
  {
    std::lock_guard<std::mutex> lock(gHookMutex);
    hook = gHook;
    context = gHookContext;
  }
  // The hook runs outside the lock: a real box blocks until the user closes it.
  if (hook) return hook(context, text, caption, type);
  return DefaultMessageBox(text, caption);
}
