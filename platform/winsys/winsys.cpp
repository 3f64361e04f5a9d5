#include "winsys.h"

#include <errno.h>

#include <cstdio>
#include <mutex>

namespace {

std::mutex gHookMutex;
WinsysMessageBoxHook gHook = nullptr;
void* gHookContext = nullptr;

// The level a box's icon shows.
const char* Level(uint32_t type) {
  switch (type & kWinsysMessageBoxIconMask) {
  case kWinsysMessageBoxIconError: return "error";
  case kWinsysMessageBoxIconWarning: return "warning";
  default: return "message";
  }
}

// Without a desktop the box is a line of the process's diagnostics, in the form programs write
// them: the program's name, the level, then the box's caption and text.
int DefaultMessageBox(const char* text, const char* caption, uint32_t type) {
  std::fprintf(stderr, "%s: %s: %s: %s\n", program_invocation_short_name, Level(type),
               caption ? caption : "", text ? text : "");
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
  return DefaultMessageBox(text, caption, type);
}
